// Writes a made-up review database into a directory, for the quick start, the benchmark and
// manual tries. Deterministic: the same arguments give the same bytes.
//
//   make-sample-database DIR [--reviews N] [--order reverse|sorted|random] [--deleted-every K]
//                            [--no-latest]
//   make-sample-database --help
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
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

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) std::cerr << "make-sample-database: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

constexpr const char* kUsage =
    "usage: make-sample-database DIR [--reviews N] [--order reverse|sorted|random]"
    " [--deleted-every K] [--no-latest]\n"
    "       make-sample-database --help\n";

// Wrong usage: the usage on standard error, exit status 2.
int usage() {
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Asked for: the usage on standard output, exit status 0, nothing written.
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  std::string directory = argv[1];
  // A first argument that looks like an option is one this program does not know, not a
  // directory to write into.
  if (directory.size() > 1 && directory[0] == '-') return usage();
  long reviews = 12;
  std::string order = "random";
  long deleted_every = 4;
  bool latest = true;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--no-latest") {
      latest = false;
    } else if (i + 1 < argc && option == "--reviews") {
      reviews = std::strtol(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && option == "--order") {
      order = argv[++i];
    } else if (i + 1 < argc && option == "--deleted-every") {
      deleted_every = std::strtol(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (reviews < 0 || reviews > 32767 || deleted_every < 0 ||
      (order != "reverse" && order != "sorted" && order != "random")) {
    return usage();
  }

  const auto count = static_cast<std::size_t>(reviews);
  std::vector<std::size_t> ranks(count);
  for (std::size_t i = 0; i < count; ++i) ranks[i] = order == "reverse" ? count - 1 - i : i;
  if (order == "random") {
    std::uint64_t state = 20261222;
    for (std::size_t i = count; i > 1; --i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::swap(ranks[i - 1], ranks[(state >> 33) % i]);
    }
  }

  std::string review_file, index_file, title_file;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t number = i + 1;
    std::string title = title_for_rank(ranks[i], count);
    if (deleted_every > 0 && number % static_cast<std::size_t>(deleted_every) == 0) {
      title = "," + title;
    }
    title_file += padded(title, 64);
    index_file += padded(std::to_string(number % 100) + std::to_string(900000 + number), 10);
    std::string review = padded("Reviewer " + std::to_string(number % 37), 15) +
                         padded(title.substr(0, 25), 25) + padded("", 68 - 40) +
                         padded("Publisher " + std::to_string(number % 11), 29) +
                         padded("2026-12-22", 10);
    for (int field = 18; field <= 25; ++field) {
      review += padded(
          "Paragraph " + std::to_string(field - 17) + " of review " + std::to_string(number) + ".",
          73);
    }
    review_file += review;
  }
  std::string latest_file;
  for (std::size_t e = 0; latest && e < 10 && e < count; ++e) {
    std::size_t number = count - e;
    latest_file += padded("Latest: " + title_for_rank(ranks[number - 1], count), 58) +
                   right_aligned(std::to_string(number), 5);
  }
  bool ok = write_file(directory + "/REVIEW.BVX", review_file) &&
            write_file(directory + "/INDEX.BVX", index_file) &&
            write_file(directory + "/TITLE.BVX", title_file);
  if (ok && latest) ok = write_file(directory + "/LATEST.BVX", latest_file);
  return ok ? 0 : 1;
}
