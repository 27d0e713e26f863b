/*
 * Checks that changing a workbook's defined names through the server rewrites only the parts in
 * kRewritten, and leaves every other zip entry's uncompressed bytes identical. SetUp writes a
 * Python helper into the temp folder; the helper builds a rich workbook with openpyxl, prints a
 * JSON map from entry name to the SHA-256 of its bytes, or loads a file to prove it opens.
 * checkEveryTool hashes the source and applies each change to a fresh copy. It then compares
 * hashes, reopens the copy with openpyxl, tests the zip with unzip, and, with LibreOffice present,
 * compares the cells LibreOffice reads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace tabulon::testing {
namespace {

// Runs a shell command; returns its standard output and sets `status` to its exit status.
std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // When popen fails, status becomes -1 and the output stays empty, so callers see a nonzero
  // status.
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose yields a wait status rather than a bare exit code, but both are 0 only on a clean exit,
  // and callers compare only against 0.
  status = ::pclose(pipe);
  return out;
}

// The helper every case uses, written by real programs' own libraries (openpyxl, zipfile).
constexpr const char* kHelper = R"(
import hashlib, json, sys, zipfile
mode, path = sys.argv[1], sys.argv[2]
if mode == 'make':
    import openpyxl
    from openpyxl.comments import Comment
    from openpyxl.formatting.rule import CellIsRule
    from openpyxl.worksheet.datavalidation import DataValidation
    from openpyxl.workbook.defined_name import DefinedName
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = 'Data'
    for r in range(1, 30):
        ws.cell(r, 1, r)
        ws.cell(r, 2, 'text %d' % r)
        ws.cell(r, 3, '=A%d*2' % r)
    ws['B2'].comment = Comment('a comment', 'tester')
    ws.conditional_formatting.add('A1:A29', CellIsRule(operator='greaterThan', formula=['10']))
    dv = DataValidation(type='list', formula1='"Yes,No"', allow_blank=True)
    ws.add_data_validation(dv)
    dv.add('D1:D20')
    hidden = wb.create_sheet('Hidden')
    hidden['A1'] = 'secret'
    hidden.sheet_state = 'hidden'
    other = wb.create_sheet('Other')
    other['A1'] = 3.5
    try:
        from openpyxl.drawing.image import Image
        from PIL import Image as PILImage
        PILImage.new('RGB', (8, 8), 'red').save(path + '.png')
        other.add_image(Image(path + '.png'), 'C3')
    except ImportError:
        pass
    wb.defined_names.append(DefinedName('Numbers', attr_text='Data!$A$1:$A$29'))
    wb.defined_names.append(DefinedName('Secret', attr_text='Hidden!$A$1', comment='c'))
    wb.save(path)
elif mode == 'parts':
    z = zipfile.ZipFile(path)
    print(json.dumps({i.filename: hashlib.sha256(z.read(i)).hexdigest() for i in z.infolist()}))
elif mode == 'load':
    import openpyxl
    wb = openpyxl.load_workbook(path, keep_vba=path.endswith('.xlsm'))
    print(len(wb.sheetnames))
)";

// The parts a save writes anew; every other part keeps its uncompressed bytes.
const std::set<std::string> kRewritten = {
    "xl/workbook.xml",     "_rels/.rels",      "xl/_rels/workbook.xml.rels", "xl/styles.xml",
    "xl/theme/theme1.xml", "xl/calcChain.xml", "[Content_Types].xml"};

class SaveFidelityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = dir_.file("helper.py");
    writeFile(helper_, kHelper);
    // Only this fixed path counts, so officeCsv returns empty and the LibreOffice-made test skips
    // when it is absent.
    haveOffice_ = std::filesystem::exists("/usr/bin/soffice");
  }

  std::string python(const std::string& mode, const std::string& path, int& status) {
    // The path is single-quoted so spaces survive the shell, and stderr is merged so a Python
    // traceback appears in failure messages.
    return run("/usr/bin/python3 " + helper_ + " " + mode + " '" + path + "' 2>&1", status);
  }

  std::map<std::string, std::string> partHashes(const std::string& path) {
    int status = 0;
    std::string out = python("parts", path, status);
    EXPECT_EQ(status, 0) << out;
    // An empty map stops the source case at ASSERT_FALSE(before.empty()) instead of parsing a
    // traceback as JSON.
    if (status != 0) return {};
    return nlohmann::json::parse(out).get<std::map<std::string, std::string>>();
  }

  // The first sheet's cells as LibreOffice reads them, or nothing without LibreOffice.
  std::string officeCsv(const std::string& path) {
    if (!haveOffice_) return "";
    std::string out = dir_.file("csv");
    std::filesystem::create_directories(out);
    int status = 0;
    // A separate user profile under the temp folder keeps the headless run from using or locking
    // any existing profile.
    std::string log =
        run("cd " + out + " && soffice -env:UserInstallation=file://" + dir_.file("profile") +
                " --headless --convert-to csv --outdir " + out + " '" + path + "' 2>&1",
            status);
    EXPECT_EQ(status, 0) << log;
    std::filesystem::path csv =
        std::filesystem::path(out) / (std::filesystem::path(path).stem().string() + ".csv");
    std::string text = std::filesystem::exists(csv) ? readFile(csv.string()) : "missing: " + log;
    // The CSV is deleted so a later conversion that fails shows "missing" rather than an older
    // file's text.
    std::filesystem::remove(csv);
    return text;
  }

  // Changes a copy of `source` with each of the three tools and checks what a save must keep.
  void checkEveryTool(const std::string& source) {
    std::string extension = std::filesystem::path(source).extension().string();
    std::string csvBefore = officeCsv(source);
    std::map<std::string, std::string> before = partHashes(source);
    ASSERT_FALSE(before.empty());

    // Names are listed from a throwaway copy, so the server never opens the source that every
    // change is copied from.
    std::string probe = dir_.file("probe" + extension);
    std::filesystem::copy_file(source, probe, std::filesystem::copy_options::overwrite_existing);
    std::string listed =
        toolText(server_.callTool("list_named_ranges", nlohmann::json{{"path", probe}}.dump()));
    nlohmann::json names = nlohmann::json::parse(listed);

    struct Change {
      const char* tool;
      nlohmann::json arguments;
    };
    // add_named_range always runs; edit and remove run only when the workbook already has a name,
    // and use the first one listed.
    std::vector<Change> changes = {
        {"add_named_range", {{"name", "Fidelity"}, {"ref", "$A$1"}, {"comment", "added"}}}};
    if (!names.empty()) {
      std::string first = names[0]["name"];
      changes.push_back({"edit_named_range", {{"name", first}, {"newComment", "edited"}}});
      changes.push_back({"remove_named_range", {{"name", first}}});
    }
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.tool) + " on " + source);
      // Each tool gets its own fresh copy of the source, so changes never pile up and each is
      // compared with the same `before`.
      std::string copy = dir_.file(std::string("changed-") + change.tool + extension);
      std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
      nlohmann::json arguments = change.arguments;
      arguments["path"] = copy;
      ToolAnswer answer = callToolAnswer(server_, change.tool, arguments);
      ASSERT_FALSE(answer.isError) << answer.text;

      std::map<std::string, std::string> after = partHashes(copy);
      // Only parts present before are checked, so parts a save adds are allowed, and parts in
      // kRewritten may differ or disappear.
      for (const auto& [name, hash] : before) {
        if (kRewritten.count(name) != 0) continue;
        // Asserting here stops the case before after[name] could insert an empty hash and report a
        // misleading mismatch.
        ASSERT_TRUE(after.count(name) != 0) << name;
        EXPECT_EQ(after[name], hash) << name;
      }
      int status = 0;
      // For .xlsm copies the helper loads with keep_vba, so the macro project is read as well.
      std::string loaded = python("load", copy, status);
      EXPECT_EQ(status, 0) << loaded;
      std::string unzip = run("unzip -tq '" + copy + "' 2>&1", status);
      EXPECT_EQ(status, 0) << unzip;
      if (haveOffice_) {
        // A change to names must leave the cells as LibreOffice reads them exactly as they were in
        // the source.
        EXPECT_EQ(officeCsv(copy), csvBefore);
      }
    }
  }

  TempDir dir_;
  ServerProcess server_;
  std::string helper_;
  bool haveOffice_ = false;
};

TEST_F(SaveFidelityTest, OpenpyxlWorkbookKeepsEveryOtherPart) {
  std::string source = dir_.file("rich.xlsx");
  int status = 0;
  std::string made = python("make", source, status);
  ASSERT_EQ(status, 0) << made;
  checkEveryTool(source);
}

TEST_F(SaveFidelityTest, LibreOfficeWorkbookKeepsEveryOtherPart) {
  if (!haveOffice_) GTEST_SKIP() << "LibreOffice is not installed";
  std::string made = dir_.file("made");
  std::filesystem::create_directories(made);
  int status = 0;
  std::string log = python("make", made + "/office.xlsx", status);
  ASSERT_EQ(status, 0) << log;
  std::string converted = dir_.file("converted");
  // The openpyxl workbook goes through a LibreOffice round trip, so the source is a package as
  // LibreOffice writes it, still named office.xlsx under `converted`.
  log = run("soffice -env:UserInstallation=file://" + dir_.file("profile") +
                " --headless --convert-to xlsx --outdir " + converted + " " + made +
                "/office.xlsx 2>&1",
            status);
  ASSERT_EQ(status, 0) << log;
  checkEveryTool(converted + "/office.xlsx");
}

TEST_F(SaveFidelityTest, MacroWorkbooksKeepTheirProjectAndDirectories) {
  TABULON_NEED_CORPUS();
  for (const char* name : {"poi__testNames.xlsm", "calamine__vba.xlsm"}) {
    SCOPED_TRACE(name);
    checkEveryTool(copyCorpusFile(name, dir_));
  }
}

}  // namespace
}  // namespace tabulon::testing
