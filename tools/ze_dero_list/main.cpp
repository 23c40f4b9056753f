// ze-dero-list [DIRECTORY]: shows the review database in DIRECTORY (the current one by default)
// and what the next ze-dero run would do to it. Reads only; changes nothing.
#include <new>
#include <string>

#include "platform/arguments.h"
#include "platform/failure.h"
#include "platform/system_calls.h"
#include "tools/ze_dero_list/listing.h"

namespace {

constexpr int kExitTrouble = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] = "usage: ze-dero-list [DIRECTORY]\n";
constexpr char kHelp[] =
    "Shows the review database in DIRECTORY (default: the current one): its files, the\n"
    "record count, every title, whether the titles are in order, the latest list, the\n"
    "error log, what an earlier run left, and what the next ze-dero run will do: drop\n"
    "and renumber, finish an interrupted replacement, or fail and why. Reads only;\n"
    "changes nothing.\n";
constexpr char kVersion[] = "ze-dero-list " ZE_DERO_VERSION "\n";

void complain(const std::string& text) {
  zedero::platform::write_error_output("ze-dero-list: " + text + "\n");
}

int usage_error(const std::string& text) {
  complain(text);
  zedero::platform::write_error_output("Try 'ze-dero-list --help' for more information.\n");
  return kExitUsage;
}

// What was asked for is the output itself, so a write that fails is a failure.
int answer(const std::string& text) {
  try {
    zedero::platform::write_output(text);
  } catch (const zedero::Failure& failure) {
    complain(failure.description());
    return kExitTrouble;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory = ".";
  bool have_directory = false;
  bool options_end = false;
  for (const std::string& argument : zedero::platform::program_arguments(argc, argv)) {
    if (!options_end && zedero::platform::asks_for_help(argument)) {
      return answer(std::string(kUsage) + kHelp);
    }
    if (!options_end && argument == "--version") return answer(kVersion);
    if (!options_end && argument == "--") {
      options_end = true;
    } else if (!options_end && argument.size() > 1 && argument.front() == '-') {
      return usage_error("unknown option " + argument);
    } else if (have_directory) {
      return usage_error("more than one directory given");
    } else if (argument.empty()) {
      return usage_error("the directory name is empty");
    } else {
      directory = argument;
      have_directory = true;
    }
  }

  // The database's names are relative to its own directory, so the listing runs there.
  if (directory != ".") {
    try {
      zedero::platform::change_directory(directory);
    } catch (const zedero::Failure& failure) {
      complain(directory + ": " + failure.reason());
      return kExitTrouble;
    }
  }
  std::string listing;
  try {
    listing = zedero::listing::list_database(directory);
  } catch (const zedero::Failure& failure) {
    complain(directory + ": " + failure.description());
    return kExitTrouble;
  } catch (const std::bad_alloc&) {
    complain("out of memory");
    return kExitTrouble;
  }
  try {
    zedero::platform::write_output(listing);
  } catch (const zedero::Failure& failure) {
    complain("write error: " + failure.reason());
    return kExitTrouble;
  }
  return 0;
}
