#include "tests/crash/crash_states.h"

#include <functional>
#include <stdexcept>
#include <unordered_set>

namespace zedero::testing {
namespace {

using platform::EffectKind;

// The unit a file system writes a file's data in.
constexpr std::size_t kPage = 4096;

struct Change {
  bool truncate = false;  // else a write
  std::uint64_t offset = 0;
  Bytes bytes;
};

void apply(Bytes& content, const Change& change) {
  if (change.truncate) {
    content.resize(static_cast<std::size_t>(change.offset));
    return;
  }
  const auto offset = static_cast<std::size_t>(change.offset);
  if (content.size() < offset + change.bytes.size()) content.resize(offset + change.bytes.size());
  content.replace(offset, change.bytes.size(), change.bytes);
}

// One file (an inode): names come and go in the directory, the file stays what it is.
struct File {
  bool existed = false;         // there before the run
  bool flushed_change = false;  // a flush made some change of the run durable
  bool copied = false;          // a copy rewrote it in place since its last flush
  Bytes durable;
  Bytes live;
  std::vector<Change> pending;  // since the last flush
};

struct DirectoryChange {
  bool create = false;  // else a removal
  std::string name;
  std::size_t file = 0;
};

class Replay {
 public:
  Replay(const Files& before, std::size_t most_combinations)
      : most_combinations_(most_combinations) {
    for (const auto& [name, content] : before) {
      files_.push_back({true, false, false, content, content, {}});
      durable_[name] = live_[name] = files_.size() - 1;
    }
  }

  void apply_effect(const RecordedEffect& effect) {
    switch (effect.kind) {
      case EffectKind::kCreate:
        files_.push_back({});
        live_[effect.name] = files_.size() - 1;
        directory_.push_back({true, effect.name, files_.size() - 1});
        break;
      case EffectKind::kWrite:
        change(effect.name, {false, effect.offset, effect.bytes});
        break;
      case EffectKind::kTruncate:
        change(effect.name, {true, effect.offset, {}});
        break;
      case EffectKind::kSync: {
        File& file = files_[live_file(effect.name)];
        if (!file.pending.empty()) file.flushed_change = true;
        file.durable = file.live;
        file.pending.clear();
        file.copied = false;
        break;
      }
      case EffectKind::kSyncDirectory:
        durable_ = live_;
        directory_.clear();
        break;
      case EffectKind::kRemove:
        directory_.push_back({false, effect.name, live_file(effect.name)});
        live_.erase(effect.name);
        break;
      case EffectKind::kCommand:
        copy(effect.name);
        break;
    }
  }

  // The directory as the run sees it now.
  CrashImage live() const {
    CrashImage image;
    for (const auto& [name, index] : live_) {
      const File& file = files_[index];
      image[name] = {file.live, file.existed && !file.flushed_change && file.pending.empty()};
    }
    return image;
  }

  // Calls `visit` with every state a crash can leave now.
  void crash_states(const std::function<void(const CrashImage&)>& visit, bool& capped) {
    std::vector<std::vector<Bytes>> contents(files_.size());
    for (const std::vector<bool>& chosen : directory_subsets(capped)) {
      std::map<std::string, std::size_t> entries = durable_;
      for (std::size_t i = 0; i < directory_.size(); ++i) {
        if (!chosen[i]) continue;
        const DirectoryChange& change = directory_[i];
        if (change.create) {
          entries[change.name] = change.file;
        } else if (auto found = entries.find(change.name);
                   found != entries.end() && found->second == change.file) {
          entries.erase(found);
        }
      }
      combine(entries, visit, capped);
    }
  }

 private:
  std::size_t live_file(const std::string& name) const {
    auto found = live_.find(name);
    if (found == live_.end()) throw std::runtime_error("an effect on " + name + ", not there");
    return found->second;
  }

  void change(const std::string& name, Change change) {
    File& file = files_[live_file(name)];
    zedero::testing::apply(file.live, change);
    file.pending.push_back(std::move(change));
  }

  // cp opens the target with O_TRUNC and writes the source in pieces.
  void copy(const std::string& command) {
    // exec cp 'SOURCE' 'TARGET', the names free of quotes.
    const std::string head = "exec cp '";
    const std::size_t middle = command.find("' '");
    if (command.rfind(head, 0) != 0 || middle == std::string::npos || command.back() != '\'' ||
        command.find('\'', head.size()) != middle) {
      throw std::runtime_error("a command the model does not know: " + command);
    }
    const std::string source_name = command.substr(head.size(), middle - head.size());
    const std::string target = command.substr(middle + 3, command.size() - middle - 4);
    const Bytes source = files_[live_file(source_name)].live;
    if (!live_.count(target)) apply_effect({EffectKind::kCreate, target, 0, {}});
    files_[live_file(target)].copied = true;
    change(target, {true, 0, {}});
    for (std::size_t at = 0; at < source.size(); at += kCopyChunk) {
      change(target, {false, at, source.substr(at, kCopyChunk)});
    }
  }

  // Which pending directory changes survive, one vector of flags per choice.
  std::vector<std::vector<bool>> directory_subsets(bool& capped) const {
    const std::size_t n = directory_.size();
    std::vector<std::vector<bool>> subsets;
    if (n <= kExhaustiveDirectoryChanges) {
      for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
        std::vector<bool> chosen(n);
        for (std::size_t i = 0; i < n; ++i) chosen[i] = (mask >> i) & 1;
        subsets.push_back(std::move(chosen));
      }
      return subsets;
    }
    capped = true;
    for (std::size_t k = 0; k <= n; ++k) {
      std::vector<bool> prefix(n, false);
      for (std::size_t i = 0; i < k; ++i) prefix[i] = true;
      subsets.push_back(std::move(prefix));
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<bool> alone(n, false);
      alone[i] = true;
      subsets.push_back(std::move(alone));
      std::vector<bool> left_out(n, true);
      left_out[i] = false;
      subsets.push_back(std::move(left_out));
    }
    return subsets;
  }

  // The versions a file may hold: none of its pending changes, then each prefix of them, the
  // last write of the prefix first cut to half.
  std::vector<std::pair<Bytes, bool>> versions(const File& file) const {
    std::vector<std::pair<Bytes, bool>> result;
    Bytes content = file.durable;
    result.emplace_back(content, false);
    for (const Change& change : file.pending) {
      if (!change.truncate && change.bytes.size() >= 2) {
        Bytes cut = content;
        zedero::testing::apply(
            cut, {false, change.offset, change.bytes.substr(0, change.bytes.size() / 2)});
        result.emplace_back(std::move(cut), true);
      }
      zedero::testing::apply(content, change);
      result.emplace_back(content, true);
    }
    if (file.copied) {
      for (Bytes& unordered : unordered_versions(file.durable, file.live)) {
        result.emplace_back(std::move(unordered), true);
      }
    }
    return result;
  }

  // A file system that keeps no order between a file's length and its pages, nor between the
  // pages (vfat, ext2), can leave a file rewritten in place with any page of the new contents
  // written or not, and its cut to nothing lost or not. A page not written holds the old page
  // where the cut was lost, zeros where it landed; a page written holds the new bytes, and zeros
  // after the new end up to the page's end. The versions: the cut lost with the first k pages
  // written, for every k (the cut lost and the whole copy written is the new contents followed by
  // the rest of the old file); with the cut landed, each page alone missing and each page alone
  // written.
  static std::vector<Bytes> unordered_versions(const Bytes& old, const Bytes& copy) {
    const std::size_t pages = (copy.size() + kPage - 1) / kPage;
    auto build = [&](bool cut_lost, const std::function<bool(std::size_t)>& written) {
      Bytes content = cut_lost ? old : Bytes();
      content.resize(std::max(content.size(), copy.size()), '\0');
      if (!cut_lost) content.assign(copy.size(), '\0');
      for (std::size_t page = 0; page < pages; ++page) {
        if (!written(page)) continue;
        const std::size_t at = page * kPage;
        const std::size_t end = std::min(at + kPage, content.size());
        for (std::size_t i = at; i < end; ++i) content[i] = i < copy.size() ? copy[i] : '\0';
      }
      return content;
    };
    std::vector<Bytes> versions;
    for (std::size_t k = 0; k <= pages; ++k) {
      versions.push_back(build(true, [k](std::size_t page) { return page < k; }));
    }
    // The new contents, then the old file's bytes from the new end on, to the byte.
    if (old.size() > copy.size()) versions.push_back(copy + old.substr(copy.size()));
    for (std::size_t k = 0; k < pages; ++k) {
      versions.push_back(build(false, [k](std::size_t page) { return page != k; }));
      versions.push_back(build(false, [k](std::size_t page) { return page == k; }));
    }
    return versions;
  }

  void combine(const std::map<std::string, std::size_t>& entries,
               const std::function<void(const CrashImage&)>& visit, bool& capped) const {
    std::vector<std::string> names;
    std::vector<const File*> files;
    std::vector<std::vector<std::pair<Bytes, bool>>> choices;
    std::size_t combinations = 1;
    for (const auto& [name, index] : entries) {
      names.push_back(name);
      files.push_back(&files_[index]);
      choices.push_back(versions(files_[index]));
      combinations = std::min(combinations * choices.back().size(), most_combinations_ + 1);
    }
    auto image_of = [&](const std::vector<std::size_t>& pick) {
      CrashImage image;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& [content, changed] = choices[i][pick[i]];
        image[names[i]] = {content, files[i]->existed && !files[i]->flushed_change && !changed};
      }
      return image;
    };
    std::vector<std::size_t> pick(names.size(), 0);
    if (combinations <= most_combinations_) {
      while (true) {
        visit(image_of(pick));
        std::size_t i = 0;
        while (i < pick.size() && ++pick[i] == choices[i].size()) pick[i++] = 0;
        if (i == pick.size()) return;
      }
    }
    capped = true;
    for (bool others_kept : {false, true}) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = 0; j < names.size(); ++j) {
          pick[j] = others_kept ? choices[j].size() - 1 : 0;
        }
        for (pick[i] = 0; pick[i] < choices[i].size(); ++pick[i]) visit(image_of(pick));
      }
    }
  }

  std::size_t most_combinations_;
  std::vector<File> files_;
  std::map<std::string, std::size_t> durable_;  // the directory as last flushed
  std::map<std::string, std::size_t> live_;     // the directory as the run sees it
  std::vector<DirectoryChange> directory_;      // since the last flush, in order
};

}  // namespace

CrashStates build_crash_states(const Files& before, const std::vector<RecordedEffect>& effects,
                               std::size_t most_combinations) {
  CrashStates states;
  std::unordered_set<std::uint64_t> seen;
  Replay replay(before, most_combinations);
  for (std::size_t point = 0; point <= effects.size(); ++point) {
    if (point > 0) replay.apply_effect(effects[point - 1]);
    bool capped = false;
    replay.crash_states(
        [&](const CrashImage& image) {
          ++states.built;
          if (seen.insert(image_hash(image)).second) states.distinct.push_back({point, image});
        },
        capped);
    if (capped) ++states.capped_points;
    ++states.points;
  }
  return states;
}

CrashImage live_image(const Files& before, const std::vector<RecordedEffect>& effects) {
  Replay replay(before, kMostCombinations);
  for (const RecordedEffect& effect : effects) replay.apply_effect(effect);
  return replay.live();
}

std::uint64_t image_hash(const CrashImage& image) {
  // FNV-1a over every name, flag, length and content.
  std::uint64_t hash = 14695981039346656037ull;
  auto add = [&hash](std::string_view bytes) {
    for (char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
  };
  for (const auto& [name, file] : image) {
    add(std::to_string(name.size()));
    add(name);
    add(file.untouched ? std::string_view("\1", 1) : std::string_view("\0", 1));
    add(std::to_string(file.content.size()));
    add(file.content);
  }
  return hash;
}

}  // namespace zedero::testing
