/*
 * Checks how system errors are worded. systemErrorText turns an errno value into lower-case text:
 * common file errors come from a fixed table and any other value comes from the C library.
 * systemError joins an operation name, a path and that text into one message. Both tests run over
 * tables of cases and trace each row, so a failure names its input.
 */
#include "platform/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tabulon::platform {
namespace {

TEST(SystemErrorTest, TextsAreInLowerCaseAsUsersReadThem) {
  const struct {
    int errnoValue;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
      {EISDIR, "is a directory"},
      {ENOTDIR, "not a directory"},
      {EEXIST, "file exists"},
      {ENOSPC, "no space left on device"},
      {EROFS, "read-only file system"},
      {EXDEV, "invalid cross-device link"},
      {ENAMETOOLONG, "file name too long"},
      {ELOOP, "too many levels of symbolic links"},
      {EMFILE, "too many open files"},
      {EIO, "input/output error"},
      // Outside the fixed table the C library's text is used with its first letter lowered.
      {ECONNREFUSED, "connection refused"},
      {99999, "unknown error 99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnoValue);
    // The value 99999 has no table row, so it shows the C library's wording for an unknown number,
    // lowered the same way as the others.
    EXPECT_EQ(systemErrorText(c.errnoValue), c.text);
  }
}

TEST(SystemErrorTest, NamesTheOperationAndThePathAsGiven) {
  const struct {
    const char* op;
    const char* path;
    int errnoValue;
    const char* message;
  } cases[] = {
      {"open", "/tmp/a.xlsx", ENOENT, "open /tmp/a.xlsx: no such file or directory"},
      {"open", "/tmp/read only.xlsx", EACCES, "open /tmp/read only.xlsx: permission denied"},
      {"rename", "book.xlsx", EXDEV, "rename book.xlsx: invalid cross-device link"},
      {"write", "/full/disk.xlsx", ENOSPC, "write /full/disk.xlsx: no space left on device"},
      {"open", "", ENOENT, "open : no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The path goes in between the operation and the colon exactly as given, with spaces kept and
    // no quoting. An empty path still leaves the single space, which gives "open : no such file or
    // directory".
    EXPECT_EQ(systemError(c.op, c.path, c.errnoValue).message(), c.message);
  }
}

}  // namespace
}  // namespace tabulon::platform
