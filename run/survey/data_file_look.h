// What can be found out about one data file of a committed replacement, as the rules that judge
// it ask (run/plan/replacement_rules.h). Each is asked only when a rule needs it, so that a file
// that has plainly not changed is never read.
#pragma once

#include <string>
#include <utility>

#include "data/commit_record.h"
#include "data/file_contents.h"
#include "platform/file.h"

namespace zedero {

// The data file itself, against what the record says it held before and holds after. A virtual
// base, so that a look can take these from a RecordedDataFile and add its temporary's questions.
class DataFileContents {
 public:
  virtual ~DataFileContents() = default;
  virtual const std::string& name() const = 0;
  // Its identity is the record's.
  virtual bool untouched() = 0;
  // It holds its temporary whole.
  virtual bool holds_new() = 0;
  // It holds its old contents whole.
  virtual bool holds_old() = 0;
};

// And its temporary, the copy it gets.
class DataFileLook : public virtual DataFileContents {
 public:
  // Throws what keeps the temporary from being copied: missing, planted or not as recorded.
  virtual void check_temporary() = 0;
  // After check_temporary: how the data file stands against the temporary.
  virtual data::CopyState against_temporary() = 0;
};

// A data file of a committed replacement, read through `file`, open for reading at least, found
// now with `now`, against its entry of the record.
class RecordedDataFile : public virtual DataFileContents {
 public:
  RecordedDataFile(std::string name, platform::File& file, const data::FileIdentity& now,
                   const data::CommitRecord::DataFile& entry)
      : name_(std::move(name)), file_(file), now_(now), entry_(entry) {}
  const std::string& name() const override { return name_; }
  bool untouched() override { return now_ == entry_.before; }
  bool holds_new() override {
    return data::copy_state(file_, entry_.temporary) == data::CopyState::kDone;
  }
  bool holds_old() override { return data::holds(file_, entry_.pages); }
  // How it stands against `temporary`, the open temporary the record seals.
  data::CopyState against(platform::File& temporary) {
    return data::copy_state(file_, temporary, entry_.temporary, {entry_.pages, entry_.tail});
  }

 private:
  std::string name_;
  platform::File& file_;
  data::FileIdentity now_;
  const data::CommitRecord::DataFile& entry_;
};

}  // namespace zedero
