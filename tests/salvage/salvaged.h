// The salvage of some bytes, run as the pipeline runs it, and what it left: shared by the salvage
// tests.
#ifndef VELLOMIR_TESTS_SALVAGE_SALVAGED_H_
#define VELLOMIR_TESTS_SALVAGE_SALVAGED_H_

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "salvage/salvage.h"
#include "support/test_support.h"

namespace vellomir::testing {

// What a salvage of some bytes left in the workspace.
struct Salvaged {
  std::map<std::string, std::string> files;  // path below the workspace -> contents
  std::vector<MemberRecord> members;
  std::vector<int64_t> headers;
  std::vector<int64_t> descriptors;
  std::vector<std::string> outside;  // files written anywhere else in the temporary folder

  std::string file(const std::string& name) const {
    const auto it = files.find(name);
    return it == files.end() ? "<missing>" : it->second;
  }
};

inline Salvaged Salvage(const std::string& bytes) {
  ScopedTempFolder temp;
  TempDir source_dir;
  EXPECT_TRUE(WriteFile(source_dir / "source.ods", bytes));
  auto source = platform::Fs().OpenExclusiveRead(U16(source_dir / "source.ods"));
  EXPECT_TRUE(source);
  Salvaged result;
  if (!source) return result;
  const RepairWorkspace workspace = RepairWorkspace::Current();
  ExtractMembers(*source, workspace, &result.headers, &result.descriptors, &result.members);
  for (const std::string& name : ListFilesRecursively(temp.workspace_folder())) {
    result.files[name] = ReadFile(temp.workspace_folder() + name).value_or("<unreadable>");
  }
  for (const std::string& name : ListFilesRecursively(temp.dir().path())) {
    const bool in_workspace = name.find("/TempDirZanth/") != std::string::npos;
    const bool scratch = name.size() >= 14 && name.substr(name.size() - 14) == "temp12temp.zip";
    if (!in_workspace && !scratch) result.outside.push_back(name);
  }
  return result;
}

}  // namespace vellomir::testing

#endif  // VELLOMIR_TESTS_SALVAGE_SALVAGED_H_
