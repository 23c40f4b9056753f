// Writes a made-up review database into a directory, for the quick start, the benchmark and
// manual tries. Deterministic: the same arguments give the same bytes.
//
//   make-sample-database DIR [--reviews N] [--order reverse|sorted|random] [--deleted-every K]
//                            [--no-latest]
//   make-sample-database --help
//
// DIR is created when it is missing. Wrong usage writes nothing and exits with 2; a file that
// cannot be written is named with the reason, and the exit status is 1.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace {

const char* const kWords[] = {"Amber",   "Basalt",  "Cedar",  "Dune",    "Ember",   "Fjord",
                              "Garnet",  "Harbor",  "Iris",   "Juniper", "Kestrel", "Lagoon",
                              "Meadow",  "Nimbus",  "Orchid", "Pebble",  "Quartz",  "Rowan",
                              "Saffron", "Thistle", "Umber",  "Violet",  "Willow",  "Zephyr"};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

std::string padded(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

std::string right_aligned(const std::string& text, std::size_t width) {
  return std::string(width - text.size(), ' ') + text;
}

// The title that sorts at place `rank` (0-based) among `count` titles: two words spread over the
// alphabet, then the rank, so that the titles rise with the rank and never tie.
std::string title_for_rank(std::size_t rank, std::size_t count) {
  std::size_t spread = rank * kWordCount * kWordCount / count;
  return std::string(kWords[spread / kWordCount]) + " " + kWords[spread % kWordCount] +
         ", volume " + right_aligned(std::to_string(rank + 1), 5);
}

// Writes `content` as the whole of `path`; says why not on standard error. Through stdio, as
// bytes ("b"), so that it builds and writes the same bytes on Windows too.
bool write_file(const std::string& path, const std::string& content) {
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  int error_number = file == nullptr ? (errno != 0 ? errno : EIO) : 0;
  if (file != nullptr) {
    if (std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
      error_number = errno != 0 ? errno : EIO;
    }
    // What stdio still holds reaches the file here: a full disk may only show now.
    if (std::fclose(file) != 0 && error_number == 0) error_number = errno != 0 ? errno : EIO;
  }
  if (error_number == 0) return true;
  std::cerr << "make-sample-database: cannot write " << path << ": " << std::strerror(error_number)
            << "\n";
  return false;
}

constexpr const char* kUsage =
    "usage: make-sample-database DIR [--reviews N] [--order reverse|sorted|random]"
    " [--deleted-every K] [--no-latest]\n"
    "       make-sample-database --help\n";
constexpr const char* kHelp =
    "Writes a made-up review database (REVIEW.BVX, INDEX.BVX, TITLE.BVX, LATEST.BVX) into DIR,\n"
    "which is created when missing: N reviews (default 12, at most 32767) in reverse, sorted\n"
    "or random title order (default random), every Kth marked for deletion (default 4; 0 for\n"
    "none), and a latest list of the last 10 unless --no-latest. The same arguments give the\n"
    "same bytes.\n";

// Wrong usage: what is wrong and the usage on standard error, exit status 2.
int usage(const std::string& complaint) {
  std::cerr << "make-sample-database: " << complaint << "\n" << kUsage;
  return 2;
}

// A whole number from 0 to 32767, digits only; nothing otherwise.
std::optional<long> count_from(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 32767) return std::nullopt;
  return value;
}

// What the command line asks for.
struct Options {
  std::string directory;
  long reviews = 12;
  std::string order = "random";
  long deleted_every = 4;
  bool latest = true;
};

// The options after DIR; the exit status of wrong usage when they are wrong.
std::variant<Options, int> parse(int argc, char** argv) {
  if (argc < 2) return usage("no directory given");
  Options options;
  options.directory = argv[1];
  // A first argument that looks like an option is one this program does not know, not a
  // directory to write into; an empty one would write into the root directory.
  if (options.directory.size() > 1 && options.directory[0] == '-') {
    return usage("unknown option " + options.directory);
  }
  if (options.directory.empty()) return usage("the directory name is empty");
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--no-latest") {
      options.latest = false;
    } else if (option == "--reviews" || option == "--deleted-every" || option == "--order") {
      if (i + 1 >= argc) return usage(option + " needs a value");
      const std::string value = argv[++i];
      if (option == "--order") {
        if (value != "reverse" && value != "sorted" && value != "random") {
          return usage("--order is reverse, sorted or random, not '" + value + "'");
        }
        options.order = value;
        continue;
      }
      const std::optional<long> count = count_from(value);
      if (!count) return usage(option + " is a whole number from 0 to 32767, not '" + value + "'");
      (option == "--reviews" ? options.reviews : options.deleted_every) = *count;
    } else {
      return usage("unknown option " + option);
    }
  }
  return options;
}

// The titles in record order, padded, with the deletion marks.
std::vector<std::string> titles_for(const Options& options) {
  const auto count = static_cast<std::size_t>(options.reviews);
  std::vector<std::size_t> ranks(count);
  for (std::size_t i = 0; i < count; ++i) ranks[i] = options.order == "reverse" ? count - 1 - i : i;
  if (options.order == "random") {
    std::uint64_t state = 20261222;
    for (std::size_t i = count; i > 1; --i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::swap(ranks[i - 1], ranks[(state >> 33) % i]);
    }
  }

  std::vector<std::string> titles(count);
  for (std::size_t i = 0; i < count; ++i) {
    titles[i] = padded(title_for_rank(ranks[i], count), 64);
    if (options.deleted_every > 0 &&
        (i + 1) % static_cast<std::size_t>(options.deleted_every) == 0) {
      titles[i] = padded("," + titles[i], 64);
    }
  }
  if (options.order == "sorted") {
    // In the order a run sorts by, the deletion marks included: a comma sorts before every
    // letter and digit, so the marked reviews come first, and a run leaves the database as it is.
    std::stable_sort(titles.begin(), titles.end());
  }
  return titles;
}

// The four files' contents.
struct Contents {
  std::string review, index, title, latest;
};

Contents contents_for(const std::vector<std::string>& titles, bool latest) {
  Contents contents;
  const std::size_t count = titles.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t number = i + 1;
    const std::string& title = titles[i];
    contents.title += title;
    contents.index += padded(std::to_string(number % 100) + std::to_string(900000 + number), 10);
    std::string review = padded("Reviewer " + std::to_string(number % 37), 15) +
                         padded(title.substr(0, 25), 25) + padded("", 68 - 40) +
                         padded("Publisher " + std::to_string(number % 11), 29) +
                         padded("2026-12-22", 10);
    for (int field = 18; field <= 25; ++field) {
      review += padded(
          "Paragraph " + std::to_string(field - 17) + " of review " + std::to_string(number) + ".",
          73);
    }
    contents.review += review;
  }
  for (std::size_t e = 0; latest && e < 10 && e < count; ++e) {
    std::size_t number = count - e;
    const std::string& named = titles[number - 1];
    contents.latest += padded("Latest: " + named.substr(named.front() == ',' ? 1 : 0), 58) +
                       right_aligned(std::to_string(number), 5);
  }
  return contents;
}

}  // namespace

int main(int argc, char** argv) {
  // Asked for: the usage on standard output, exit status 0, nothing written.
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage << kHelp << std::flush;
      return std::cout ? 0 : 1;
    }
  }
  const std::variant<Options, int> parsed = parse(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);
  const Contents contents = contents_for(titles_for(options), options.latest);

  std::error_code error;
  std::filesystem::create_directories(options.directory, error);
  if (error) {
    std::cerr << "make-sample-database: cannot create " << options.directory << ": "
              << error.message() << "\n";
    return 1;
  }
  const std::string& directory = options.directory;
  bool ok = write_file(directory + "/REVIEW.BVX", contents.review) &&
            write_file(directory + "/INDEX.BVX", contents.index) &&
            write_file(directory + "/TITLE.BVX", contents.title);
  if (ok && options.latest) ok = write_file(directory + "/LATEST.BVX", contents.latest);
  return ok ? 0 : 1;
}
