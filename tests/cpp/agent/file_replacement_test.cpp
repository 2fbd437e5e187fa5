// Writing a file in place: only the regular file that was checked is written, whatever stands at its path when it
// is opened.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/file_replacement.hpp"
#include "logging/temp_dir.hpp"

namespace tryx::agent {
namespace {

using test_support::read_file;
using test_support::TempDir;

// What stands at the target when the write in place opens it.
enum class AtOpen { checked_file, other_file, fifo, link_to_checked_file };

struct InPlaceCase {
  const char* name;
  AtOpen at_open;
  const char* error;  // nullptr: written
};

// Renames the case's file over the target, as another process could between the check and the open.
void swap_in(AtOpen at_open, const TempDir& dir, const std::filesystem::path& target) {
  const std::filesystem::path made = dir.path() / "made";
  switch (at_open) {
    case AtOpen::checked_file: return;
    case AtOpen::other_file: dir.write("made", "other"); break;
    case AtOpen::fifo: ASSERT_EQ(::mkfifo(made.c_str(), 0600), 0); break;
    case AtOpen::link_to_checked_file: std::filesystem::create_symlink("checked.json", made); break;
  }
  ASSERT_EQ(std::rename(made.c_str(), target.c_str()), 0);
}

class WriteInPlace : public ::testing::TestWithParam<InPlaceCase> {};

// The checked file keeps a second name, so that it lives on (its inode is not given to another file) and shows
// what it holds after the write.
TEST_P(WriteInPlace, WritesOnlyTheRegularFileItChecked) {
  const InPlaceCase& c = GetParam();
  TempDir dir;
  const std::filesystem::path target = dir.write("s.json", "old");
  const std::filesystem::path checked_name = dir.path() / "checked.json";
  std::filesystem::create_hard_link(target, checked_name);
  struct stat checked {};
  ASSERT_EQ(::stat(target.c_str(), &checked), 0);
  swap_in(c.at_open, dir, target);

  auto written = write_in_place(target, checked, "new");
  if (c.error == nullptr) {
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(checked_name), "new");
    return;
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), c.error);
  EXPECT_EQ(read_file(checked_name), "old");
  if (c.at_open == AtOpen::other_file) {
    EXPECT_EQ(read_file(target), "other");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteInPlace,
    ::testing::Values(InPlaceCase{"the_checked_file", AtOpen::checked_file, nullptr},
                      InPlaceCase{"another_regular_file", AtOpen::other_file, "the file was replaced during the save"},
                      InPlaceCase{"a_fifo_nobody_reads", AtOpen::fifo, "No such device or address (os error 6)"},
                      InPlaceCase{"a_link_to_the_checked_file", AtOpen::link_to_checked_file,
                                  "Too many levels of symbolic links (os error 40)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tryx::agent
