// The command-line front end, run as a program: arguments, exit status, the log on standard
// output and in --log, Ctrl+C, and the JSON report.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "support/protected_document.h"
#include "support/test_support.h"

namespace vellomir {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::ZipBuilder;

struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Where the tool's standard error goes: a pipe, as in a script, or a terminal, as for a person.
enum class ErrorOutput { kPipe, kTerminal };

// Runs vellomir-repair with `arguments`; `on_output` sees standard output as it arrives and gets
// the child's process id, to send it signals.
ToolRun RunTool(const std::vector<std::string>& arguments,
                const std::function<void(const std::string&, pid_t)>& on_output = {},
                ErrorOutput error_output = ErrorOutput::kPipe) {
  int out_pipe[2];
  int err_pipe[2];
  ToolRun run;
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return run;
  // A pseudo-terminal whose other end stands in for the person's screen.
  int terminal = -1;
  if (error_output == ErrorOutput::kTerminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    if (terminal >= 0) {
      const int screen = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
      ::dup2(screen, 2);
    } else {
      ::dup2(err_pipe[1], 2);
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    std::vector<char*> argv{const_cast<char*>(VELLOMIR_REPAIR_BINARY)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(VELLOMIR_REPAIR_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;) {
    run.out.append(buffer, static_cast<size_t>(n));
    if (on_output) on_output(run.out, pid);
  }
  // The terminal's side reads what the tool wrote until the tool has closed its end (which ends
  // the read with an error rather than with 0).
  const int error_source = terminal >= 0 ? terminal : err_pipe[0];
  for (ssize_t n; (n = ::read(error_source, buffer, sizeof buffer)) > 0;) {
    run.err.append(buffer, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (terminal >= 0) ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

const std::string kContentHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.3\">"
    "<office:body><office:spreadsheet><table:table table:name=\"Sheet1\">";
const std::string kContentTail =
    "</table:table></office:spreadsheet></office:body></office:document-content>";

std::string Content(int rows) {
  std::string content = kContentHead;
  for (int i = 0; i < rows; ++i) {
    content += "<table:table-row><table:table-cell/><table:table-cell>" + std::to_string(i) +
               "</table:table-cell></table:table-row>";
  }
  return content + kContentTail;
}

ZipBuilder::Member Member(const std::string& name, const std::string& data, uint16_t method = 8) {
  ZipBuilder::Member member = ZipBuilder::Simple(name, data, method);
  member.descriptor = method == 8;
  return member;
}

const std::string kManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
    "<manifest:file-entry manifest:full-path=\"/\" "
    "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
    "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
    "</manifest:manifest>";

// A sound spreadsheet package around `content`.
std::string Spreadsheet(const std::string& content) {
  ZipBuilder zip;
  zip.Add(Member("mimetype", "application/vnd.oasis.opendocument.spreadsheet", 0));
  zip.Add(Member("content.xml", content));
  zip.Add(Member("META-INF/manifest.xml", kManifest));
  zip.Finish();
  return zip.bytes();
}

std::string WithCrLf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { output_ = out_.path() + "/"; }
  // Whatever a test does, the tool never changes a source document.
  void TearDown() override {
    for (const auto& [path, bytes] : source_bytes_) EXPECT_EQ(ReadFile(path), bytes) << path;
  }
  std::string Source(const std::string& name, const std::string& bytes) {
    const std::string path = sources_ / name;
    EXPECT_TRUE(WriteFile(path, bytes));
    source_bytes_[path] = bytes;
    return path;
  }
  testing::ScopedTempFolder temp_;  // the tool inherits TMPDIR
  TempDir sources_;
  TempDir out_;
  std::string output_;
  std::map<std::string, std::string> source_bytes_;
};

TEST_F(CliTest, AnswersUsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* in_output;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: vellomir-repair"},
      {{"--version"}, 0, "vellomir-repair 8.12.01"},
      {{}, 2, "no file given"},
      {{"--bogus", "x.ods"}, 2, "unknown option --bogus"},
      {{"-o"}, 2, "--output needs a value"},
      {{"-o", "/nonexistent/folder", "x.ods"}, 2, "is not a folder"},
      {{"--password=secret", "x.ods"}, 2, "a password is never taken from the command line"},
      {{"--password", "--password-file", "p.txt", "x.ods"}, 2, "exclude each other"},
      {{"--password-file", "/nonexistent/p.txt", "x.ods"}, 2, "cannot take a password from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
    const ToolRun run = RunTool(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE((run.out + run.err).find(c.in_output), std::string::npos) << run.out << run.err;
  }
}

TEST_F(CliTest, PrintsTheLogAndExitsWithWhetherEveryFileGaveAResult) {
  const std::string good = Source("Good.ods", Spreadsheet(Content(50)));
  const std::string before = *ReadFile(good);
  const ToolRun ok = RunTool({"-o", output_, good});
  EXPECT_EQ(ok.status, 0) << ok.err;
  const std::string log =
      "Repairing process started\n"
      "==================================================================\n"
      "Processing File 1 of 1 \nFile Name : " +
      good +
      "\nOpening file..\nOpening file Done..\nExtracting file content..\n"
      "Extracting file content Done..\nMaking new file..\nMaking new file Done..\n"
      "Repaired file name : " +
      output_ + "REC_Good.ods\n";
  EXPECT_EQ(ok.out.substr(0, log.size()), log);
  EXPECT_NE(ok.out.find("The repairing process was completed successfully \n"), std::string::npos);
  EXPECT_EQ(ReadFile(good), before);

  const std::string missing = sources_ / "Missing.ods";
  const ToolRun partly = RunTool({"-o", output_, "--log", sources_ / "run.log", good, missing});
  EXPECT_EQ(partly.status, 1);
  const std::optional<std::string> exact = ReadFile(sources_ / "run.log");
  ASSERT_TRUE(exact);
  // The log file holds the log's exact text, every line ending in CR LF.
  EXPECT_EQ(*exact, WithCrLf(partly.out.substr(0, partly.out.find("File repair and saving"))));
  EXPECT_NE(partly.out.find("could not be repaired"), std::string::npos);
  EXPECT_NE(partly.out.find("REC_GOOD(1).ODS"), std::string::npos);
}

// A person at a terminal sees one line that tells how far the run has come, rewritten in place and
// gone before each log line and at the end; a script that reads standard error sees none of it.
TEST_F(CliTest, ShowsProgressOnStandardErrorOnlyWhenItIsATerminal) {
  const std::string first = Source("First.ods", Spreadsheet(Content(2000)));
  const std::string second = Source("Second.ods", Spreadsheet(Content(10)));
  const ToolRun piped = RunTool({"-o", output_, first, second});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");

  TempDir again;
  const ToolRun watched =
      RunTool({"-o", again.path() + "/", first, second}, {}, ErrorOutput::kTerminal);
  EXPECT_EQ(watched.status, 0);
  for (const char* line : {"\rRepairing file 1 of 2: Opening file..\x1b[K",
                           "\rRepairing file 1 of 2: Extracting file content.. 100%\x1b[K",
                           "\rRepairing file 1 of 2: Making new file.. 100%\x1b[K",
                           "\rRepairing file 2 of 2: Saving repaired file.. 100%\x1b[K"}) {
    EXPECT_NE(watched.err.find(line), std::string::npos) << line << " in " << watched.err;
  }
  // The line is taken away at the end, and the log is the same as without it.
  EXPECT_TRUE(watched.err.size() >= 4 && watched.err.substr(watched.err.size() - 4) == "\r\x1b[K")
      << watched.err;
  const auto log_of = [](const ToolRun& run, const std::string& folder) {
    std::string log = run.out;
    for (size_t at; (at = log.find(folder)) != std::string::npos;)
      log.replace(at, folder.size(), "OUT/");
    return log;
  };
  EXPECT_EQ(log_of(watched, again.path() + "/"), log_of(piped, output_));
}

TEST_F(CliTest, RelativePathsAndTheDefaultOutputFolderAreTheCurrentFolder) {
  Source("Rel.ods", Spreadsheet(Content(5)));
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(sources_.path().c_str()), 0);
  const ToolRun run = RunTool({"Rel.ods"});
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("File Name : " + sources_ / "Rel.ods\n"), std::string::npos);
  EXPECT_TRUE(testing::Exists(sources_ / "REC_Rel.ods"));
}

// Files large enough that the run is still busy when the test interrupts it.
TEST_F(CliTest, CtrlCStopsAfterTheCurrentFileAndTwiceEndsAtOnce) {
  const std::string document = Spreadsheet(Content(200000));
  std::vector<std::string> arguments{"-o", output_};
  for (int i = 1; i <= 4; ++i)
    arguments.push_back(Source("big" + std::to_string(i) + ".ods", document));

  bool sent = false;
  const ToolRun stopped = RunTool(arguments, [&](const std::string& out, pid_t pid) {
    if (!sent && out.find("Processing File 1 of 4") != std::string::npos) {
      sent = true;
      ::kill(pid, SIGINT);
    }
  });
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.out.find("Repaired file name : " + output_ + "REC_big1.ods"),
            std::string::npos);
  EXPECT_EQ(stopped.out.find("Processing File 2 of 4"), std::string::npos);
  EXPECT_NE(stopped.out.find("File repair and saving process stopped: 1 of 4 file(s) were "
                             "repaired, 3 were not started. Click Back"),
            std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("Saving abort by user\n"), std::string::npos);
  EXPECT_EQ(testing::ListFilesRecursively(out_.path()), std::vector<std::string>{"REC_big1.ods"});

  TempDir second_out;
  arguments[1] = second_out.path();
  sent = false;
  const ToolRun ended = RunTool(arguments, [&](const std::string& out, pid_t pid) {
    if (!sent && out.find("Extracting file content..") != std::string::npos) {
      sent = true;
      // Two signals sent at once would merge into one: the second follows once the first was
      // taken.
      ::kill(pid, SIGINT);
      ::usleep(50000);
      ::kill(pid, SIGINT);
    }
  });
  EXPECT_EQ(ended.status, 130);
  EXPECT_EQ(ended.out.find("Saving abort by user"), std::string::npos);
  // Nothing half written is left in the output folder, under any name, and nothing of the
  // workspace in the private folder but the lock that the next run takes.
  EXPECT_TRUE(testing::ListFilesRecursively(second_out.path()).empty());
  for (const std::string& left : testing::ListFilesRecursively(temp_.private_folder())) {
    EXPECT_EQ(left, "workspace.lock");
  }
}

// An output folder named through a link is a folder; a source whose "REC_" name would be longer
// than the file system takes gets a shortened name that keeps "REC_", the extension and, for a
// numbered one, the counter.
TEST_F(CliTest, LinkedOutputFoldersAndNamesTooLongForTheFileSystem) {
  const std::string document = Spreadsheet(Content(5));
  const std::string linked = sources_ / "out-link";
  ASSERT_EQ(::symlink(out_.path().c_str(), linked.c_str()), 0);
  const std::string source = Source(std::string(248, 'b') + ".ods", document);
  const std::string first = "REC_" + std::string(247, 'b') + ".ods";
  const std::string second = "REC_" + std::string(244, 'B') + "(1).ODS";
  for (const std::string& expected : {first, second}) {
    SCOPED_TRACE(expected.substr(expected.size() - 10));
    const ToolRun run = RunTool({"-o", linked, source});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Repaired file name : " + linked + "/" + expected + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(testing::Exists(out_ / expected));
    EXPECT_EQ(expected.size(), 255u);
  }
}

// Control characters in a source's name reach the terminal escaped: no escape sequence is sent
// and no log line can be forged.
TEST_F(CliTest, ControlCharactersInNamesReachTheTerminalEscaped) {
  const std::string name = "Bo\x1b[31mok\nRepaired file name : forged.ods";
  const std::string source = Source(name, Spreadsheet(Content(5)));
  const ToolRun run = RunTool({"-o", output_, source});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  EXPECT_NE(run.out.find("File Name : " + sources_.path() +
                         "/Bo\\x1b[31mok\\x0aRepaired file name : forged.ods\n"),
            std::string::npos)
      << run.out;
  size_t result_lines = 0;
  for (size_t at = run.out.find("\nRepaired file name : "); at != std::string::npos;
       at = run.out.find("\nRepaired file name : ", at + 1)) {
    ++result_lines;
  }
  EXPECT_EQ(result_lines, 1u);
  EXPECT_TRUE(testing::Exists(out_ / ("REC_" + name)));
}

std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t start = text.find(from);
  if (start == std::string::npos) return "";
  const size_t end = text.find(to, start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The member entry of `name` in the report, up to the next entry.
std::string MemberEntry(const std::string& report, const std::string& name) {
  return Between(report, "\"name\": \"" + name + "\"", "\n        },");
}

// A sheet of `rows` rows of two cells as LibreOffice writes them (a number and a text), each
// followed by an empty formatted cell, which holds nothing and does not count.
std::string CountedContent(int rows) {
  std::string content = kContentHead;
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    content += "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"" +
               n + "\"><text:p>" + n +
               "</text:p></table:table-cell><table:table-cell office:value-type=\"string\">"
               "<text:p>row " +
               n +
               "</text:p></table:table-cell><table:table-cell table:style-name=\"ce1\"/>"
               "</table:table-row>";
  }
  return content + kContentTail;
}

std::string Meta(int cells) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-meta "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\" office:version=\"1.3\">"
         "<office:meta><meta:document-statistic meta:table-count=\"1\" meta:cell-count=\"" +
         std::to_string(cells) +
         "\" meta:object-count=\"0\"/></office:meta></office:document-meta>";
}

// What the tool says and leaves for each kind of source that gives back all, part or nothing of
// the document: the log, the result, the end of the run, the exit status and the report. Nothing
// recovered is a failure without a result, a result without the document's content counts as not
// repaired, and how much came back is counted against meta.xml where it survived.
TEST_F(CliTest, EveryOutcomeIsToldAsItIs) {
  constexpr int kRows = 300;
  const std::string content = CountedContent(kRows);
  const std::string expected_cells = std::to_string(2 * kRows);
  std::string manifest = kManifest;
  for (const char* part : {"meta.xml", "styles.xml"}) {
    manifest.insert(manifest.find("</manifest:manifest>"),
                    std::string("<manifest:file-entry manifest:full-path=\"") + part +
                        "\" manifest:media-type=\"text/xml\"/>");
  }
  // mimetype, meta.xml, styles.xml, the manifest, then content.xml stored and last, as far as
  // `content_kept` bytes of it (none: the file ends before its header).
  const auto spreadsheet = [&](bool with_meta, std::optional<size_t> content_kept) {
    ZipBuilder zip;
    zip.Add(Member("mimetype", "application/vnd.oasis.opendocument.spreadsheet", 0));
    if (with_meta) zip.Add(Member("meta.xml", Meta(2 * kRows)));
    zip.Add(Member("styles.xml", kContentHead + kContentTail));
    zip.Add(Member("META-INF/manifest.xml", manifest));
    const ZipBuilder::Placed placed = zip.Add(Member("content.xml", content, 0));
    return zip.bytes().substr(
        0, content_kept ? placed.data_offset + *content_kept : placed.header_offset);
  };
  // The same whole, but with content.xml deflated and a bit of its data flipped: flipped back, it
  // gives the CRC-32 its descriptor records.
  const auto flipped = [&] {
    ZipBuilder zip;
    zip.Add(Member("mimetype", "application/vnd.oasis.opendocument.spreadsheet", 0));
    zip.Add(Member("meta.xml", Meta(2 * kRows)));
    zip.Add(Member("styles.xml", kContentHead + kContentTail));
    zip.Add(Member("META-INF/manifest.xml", manifest));
    ZipBuilder::Member member = Member("content.xml", content);
    member.payload = testing::Deflate(content);
    (*member.payload)[member.payload->size() / 2] ^= 0x10;
    zip.Add(member);
    return zip.bytes();
  };
  // Of a content cut after `kept` bytes, the complete rows stay, two cells each.
  const size_t cut = content.size() / 2;
  size_t rows_kept = 0;
  for (size_t at = content.find("</table:table-row>"); at != std::string::npos && at + 18 <= cut;
       at = content.find("</table:table-row>", at + 1)) {
    ++rows_kept;
  }
  const std::string cells_kept = std::to_string(2 * rows_kept);
  ZipBuilder folders;
  folders.Add(Member("Pictures/", "", 0));
  folders.Add(Member("Thumbnails/", "", 0));
  folders.Finish();
  ZipBuilder docx;
  docx.Add(Member("[Content_Types].xml", "<Types/>"));
  docx.Add(Member("word/styles.xml", "<w:styles/>"));
  docx.Finish();

  const std::string kept_block = "Completing damaged parts..\n";
  const std::string done_block = "Completing damaged parts Done..\n";
  const std::string failed =
      "File repair and saving process completed with errors: 1 of 1 file(s) could not be "
      "repaired.";
  const std::string succeeded = "File repair and saving process completed successfully.";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> parts;  // lines between the extraction and the packing; none:
                                       // nothing was recovered and no result is made
    std::string end_of_run;
    int exit_status;
    std::string status;       // in the report
    std::string report = "";  // a further fragment of the report, if any
  };
  const Case cases[] = {
      {"Random.ods", testing::RandomBytes(100000, 7), std::nullopt, failed, 1, "nothing recovered"},
      {"Text.ods", "hello\n", std::nullopt, failed, 1, "nothing recovered"},
      {"Empty.ods", "", std::nullopt, failed, 1, "nothing recovered"},
      {"Folders.ods", folders.bytes(), std::nullopt, failed, 1, "nothing recovered"},
      {"Cut before content.ods", spreadsheet(true, std::nullopt),
       kept_block + "Part missing : content.xml\n" + done_block + "Cells recovered : 0 of " +
           expected_cells + "\n",
       failed, 1, "content missing",
       "\"recovered\": {\n        \"counted\": 0,\n        \"expected\": " + expected_cells +
           ",\n        \"what\": \"non-empty cells\"\n      }"},
      {"Cut with meta.ods", spreadsheet(true, cut),
       kept_block + "Part completed : content.xml\n" + done_block +
           "Cells recovered : " + cells_kept + " of " + expected_cells + "\n",
       succeeded, 0, "repaired with losses",
       "\"counted\": " + cells_kept + ",\n        \"expected\": " + expected_cells},
      {"Cut without meta.ods", spreadsheet(false, cut),
       kept_block + "Part completed : content.xml\n" + done_block, succeeded, 0,
       "repaired with losses"},
      {"Sound.ods", spreadsheet(true, content.size()), "", succeeded, 0, "repaired"},
      {"Flipped.ods", flipped(), "", succeeded, 0, "repaired", "\"flipped_bits\": 1"},
      {"Letter.docx", docx.bytes(), kept_block + "Part missing : word/document.xml\n" + done_block,
       failed, 1, "content missing", "\"missing_part\": \"word/document.xml\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Source(c.name, c.bytes);
    const std::string report_path = sources_ / "report.json";
    const ToolRun run = RunTool({"-o", output_, "--report", report_path, source});
    EXPECT_EQ(run.status, c.exit_status) << run.err;
    const std::string result = output_ + "REC_" + c.name;
    std::string log = "Opening file..\nOpening file Done..\nExtracting file content..\n";
    if (c.parts) {
      log += "Extracting file content Done..\n" + *c.parts +
             "Making new file..\nMaking new file Done..\nRepaired file name : " + result + "\n";
    } else {
      log += "Extracting file content Fail..\n";
    }
    const std::string header = "File Name : " + source + "\n";
    EXPECT_EQ(Between(run.out, header, "File repair and saving"), header + log);
    EXPECT_NE(run.out.find(c.end_of_run), std::string::npos) << run.out;
    EXPECT_EQ(testing::ListFilesRecursively(out_.path()),
              c.parts ? std::vector<std::string>{"REC_" + c.name} : std::vector<std::string>{});
    const std::string report = ReadFile(report_path).value_or("");
    EXPECT_NE(report.find("\"status\": \"" + c.status + "\""), std::string::npos) << report;
    EXPECT_EQ(report.find("\"result\": null") == std::string::npos, c.parts.has_value());
    EXPECT_NE(report.find(c.report), std::string::npos) << report;
    if (c.parts) ::unlink(result.c_str());
  }
}

TEST_F(CliTest, TheReportSaysWhatWasKeptAndWhatWasLost) {
  const std::string content = Content(300);
  ZipBuilder zip;
  zip.Add(Member("mimetype", "application/vnd.oasis.opendocument.spreadsheet", 0));
  zip.Add(Member("styles.xml", kContentHead + kContentTail));
  ZipBuilder::Member refused = Member("settings.xml", "<settings/>");
  refused.payload = "";  // no data at all: the reader is given nothing to decode
  zip.Add(refused);
  std::string name_too_long(261, 'n');
  zip.Add(Member(name_too_long, "x", 0));
  const std::string picture = testing::TextRows(2000, 3);
  ZipBuilder::Member broken = Member("Pictures/broken.png", picture);
  const std::string compressed = testing::Deflate(picture);
  broken.payload = compressed.substr(0, compressed.size() / 2);  // its stream breaks off
  zip.Add(broken);
  zip.Add(Member("content.xml", content));
  std::string bytes = zip.bytes();
  // Cut inside content.xml's data (the manifest was never there), and the start of a header
  // whose name runs past the end of the file.
  bytes.resize(bytes.size() - 40);
  std::string unreadable = "PK\x03\x04" + std::string(22, '\0');
  testing::PutU16(unreadable, 100);  // name length
  testing::PutU16(unreadable, 0);
  bytes += unreadable + "short name";
  const std::string source = Source("Report.ods", bytes);
  const ToolRun run = RunTool({"-o", output_, "--report", sources_ / "report.json", source});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::optional<std::string> report = ReadFile(sources_ / "report.json");
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("\"status\": \"repaired with losses\""), std::string::npos);
  EXPECT_NE(report->find("\"result\": \"" + output_ + "REC_Report.ods\""), std::string::npos);
  struct Expected {
    std::string name;
    std::string fragment;
  };
  const Expected expected[] = {
      {"mimetype", "\"status\": \"whole\""},
      {"mimetype", "\"match\": true"},
      {"styles.xml", "\"status\": \"whole\""},
      {"settings.xml", "\"reason\": \"refused by the reader\""},
      {name_too_long, "\"reason\": \"passed over: name longer than 260 bytes\""},
      {"Pictures/broken.png", "\"status\": \"partial\""},
      {"content.xml", "\"status\": \"completed\""},
      {"content.xml", "\"end\": \"next signature\""},
      {"", "\"reason\": \"unreadable header\""},
      {"META-INF/manifest.xml", "\"status\": \"rebuilt\""},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name.substr(0, 20) + ": " + e.fragment);
    EXPECT_NE(MemberEntry(*report, e.name).find(e.fragment), std::string::npos) << *report;
  }
  EXPECT_NE(MemberEntry(*report, "content.xml").find("\"rows_kept\": 298"), std::string::npos)
      << MemberEntry(*report, "content.xml");
  if (std::system("python3 -c 'import json' 2>/dev/null") == 0) {
    EXPECT_EQ(std::system(("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " +
                           testing::ShellQuoted(sources_ / "report.json"))
                              .c_str()),
              0);
  }
}

// Rows given back from behind damage inside content.xml are counted per member in the report.
TEST_F(CliTest, ReportGivesTheRowsBehindDamagePerMember) {
  const std::string source = Source("Zeroed.ods", testing::SpreadsheetZeroedInside(6000));
  const ToolRun run = RunTool({"-o", output_, "--report", sources_ / "report.json", source});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Rows recovered after damage : "), std::string::npos) << run.out;
  const std::optional<std::string> report = ReadFile(sources_ / "report.json");
  ASSERT_TRUE(report);
  const std::string entry = MemberEntry(*report, "content.xml");
  for (const char* field : {"\"after_damage\": {", "\"resume_points\": ", "\"bytes_skipped\": ",
                            "\"rows_whole\": ", "\"rows_with_lost_cells\": ", "\"cells_lost\": "}) {
    EXPECT_NE(entry.find(field), std::string::npos) << field << " in " << entry;
  }
}

// The kinds the first report test cannot show in one document: a folder entry, a member that a
// later one of its name replaced, one whose second copy could not be written over the first
// decoded one, a CRC-32 that differs, a false header inside a member confirmed whole, a part
// removed because nothing of it could be kept, and a header too close to the end to be tried.
TEST_F(CliTest, TheReportNamesEveryOtherKindOfMember) {
  ZipBuilder zip;
  zip.Add(Member("mimetype", "application/vnd.oasis.opendocument.spreadsheet", 0));
  zip.Add(Member("content.xml", Content(3)));
  zip.Add(Member("Pictures/", "", 0));
  zip.Add(Member("Pictures/twice.png", "the first version", 0));
  zip.Add(Member("Pictures/twice.png", "the second version", 0));
  zip.Add(Member("Thumbnails/thumbnail.png", "decoded first"));
  zip.Add(Member("Thumbnails/thumbnail.png", "decoded second"));
  ZipBuilder::Member damaged = Member("Pictures/damaged.png", "picture bytes", 0);
  damaged.header_crc = 0x12345678;
  zip.Add(damaged);
  // The bytes of a local header inside a member that its CRC-32 confirms whole.
  zip.Add(Member("Pictures/holder.bin", "data PK\x03\x04" + std::string(40, 'x') + " more", 0));
  zip.Add(Member("settings.xml",
                 "<office:document-settings "
                 "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\"",
                 0));
  zip.Raw("PK\x03\x04" + std::string(10, '\0'));
  const std::string source = Source("Kinds.ods", zip.bytes());
  const ToolRun run = RunTool({"-o", output_, "--report", sources_ / "kinds.json", source});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::optional<std::string> report = ReadFile(sources_ / "kinds.json");
  ASSERT_TRUE(report);

  // The entry of the second member named `name`.
  const auto second = [&](const std::string& name) {
    const std::string first = MemberEntry(*report, name);
    return MemberEntry(report->substr(report->find(first) + first.size()), name);
  };
  struct Expected {
    std::string what;
    std::string entry;
    std::string fragment;
  };
  const Expected expected[] = {
      {"folder", MemberEntry(*report, "Pictures/"), "\"status\": \"folder\""},
      {"replaced", MemberEntry(*report, "Pictures/twice.png"), "\"status\": \"superseded\""},
      {"replacing", second("Pictures/twice.png"), "\"status\": \"whole\""},
      {"decoded first", MemberEntry(*report, "Thumbnails/thumbnail.png"), "\"status\": \"whole\""},
      {"decoded second", second("Thumbnails/thumbnail.png"),
       "\"reason\": \"not written: an earlier member of the same name stays\""},
      {"damaged", MemberEntry(*report, "Pictures/damaged.png"), "\"status\": \"damaged\""},
      {"damaged crc", MemberEntry(*report, "Pictures/damaged.png"), "\"match\": false"},
      {"holder", MemberEntry(*report, "Pictures/holder.bin"), "\"status\": \"whole\""},
      {"removed", MemberEntry(*report, "settings.xml"), "\"status\": \"removed\""},
      {"inside", *report, "\"reason\": \"passed over: inside another member's data\""},
      {"too close", *report, "\"reason\": \"passed over: too close to the end\""},
  };
  for (const Expected& e : expected) {
    EXPECT_NE(e.entry.find(e.fragment), std::string::npos) << e.what << "\n" << *report;
  }
  EXPECT_NE(run.out.find("Part removed : settings.xml"), std::string::npos) << run.out;
}

// How each member was found: by its local header, through the index where the header's
// signature is damaged, by the shape of a damaged header that the index does not name; a name
// the index gave back, and one that no package may carry.
TEST_F(CliTest, TheReportSaysHowEachMemberWasFound) {
  ZipBuilder zip;
  zip.Add(Member("mimetype", "application/vnd.oasis.opendocument.spreadsheet", 0));
  const size_t styles = zip.Add(Member("styles.xml", Content(2))).header_offset;
  const size_t content = zip.Add(Member("content.xml", Content(20))).header_offset;
  const size_t settings = zip.Add(Member("settings.xml", Content(1))).header_offset;
  zip.Add(Member("Pictures/a\x01.png", "picture", 0));
  const size_t index = zip.size();
  zip.Finish();
  std::string bytes = zip.bytes();
  bytes.replace(content, 4, 4, '\0');
  bytes.replace(styles, 4, 4, '\0');
  // styles.xml's record points past the end: only the header's shape leads to it.
  const size_t styles_record = bytes.find("PK\x01\x02", index + 1);
  ASSERT_EQ(bytes.compare(styles_record + 46, 10, "styles.xml"), 0);
  bytes.replace(styles_record + 42, 4, "\xFF\xFF\xFF\x7F");
  bytes[settings + 30] ^= static_cast<char>(0x80);
  const std::string source = Source("Found.ods", bytes);
  const ToolRun run = RunTool({"-o", output_, "--report", sources_ / "found.json", source});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::optional<std::string> report = ReadFile(sources_ / "found.json");
  ASSERT_TRUE(report);
  struct Expected {
    std::string name;
    std::string fragment;
  };
  const Expected expected[] = {
      {"mimetype", "\"found_by\": \"local header\""},
      {"content.xml", "\"found_by\": \"index\""},
      {"content.xml", "\"status\": \"whole\""},
      {"styles.xml", "\"found_by\": \"header shape\""},
      {"styles.xml", "\"status\": \"whole\""},
      {"settings.xml",
       "\"header_name\": \"\xEF\xBF\xBD"
       "ettings.xml\""},
      {"settings.xml", "\"found_by\": \"local header\""},
      {"Pictures/a\\u0001.png",
       "\"reason\": \"left out: name not valid UTF-8 or holding control characters\""},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name + ": " + e.fragment);
    EXPECT_NE(MemberEntry(*report, e.name).find(e.fragment), std::string::npos) << *report;
  }
  // The log does not tell members found otherwise apart.
  EXPECT_EQ(run.out.find("index"), std::string::npos) << run.out;
}

// A spreadsheet saved with a password whose encrypted content.xml has 512 bytes zeroed in its
// middle, its manifest whole.
std::string ProtectedAndDamaged() {
  return testing::ZeroedInTheMiddle(
      MakeProtectedDocument(testing::SheetContent(3000, 7), testing::Protection::kEveryPart),
      "content.xml", 512);
}

// The password comes from a file named on the command line; without one the encrypted parts are
// kept, and the log and the report say why.
TEST_F(CliTest, CompletesEncryptedPartsWithThePasswordFromAFile) {
  const std::string source = Source("Locked.ods", ProtectedAndDamaged());
  ASSERT_TRUE(WriteFile(sources_ / "password.txt", std::string(testing::kTestPassword) + "\n"));
  struct Case {
    std::vector<std::string> options;
    const char* line;
    const char* content_status;
    const char* encryption;
  };
  const Case cases[] = {
      {{},
       "Part kept encrypted : content.xml\nPassword needed : ",
       "\"status\": \"encrypted\"",
       "\"encryption\": \"password needed\""},
      {{"--password-file", sources_ / "password.txt"},
       "Part completed : content.xml\n",
       "\"encrypted\": true",
       "\"encryption\": \"completed with the password\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir out;
    std::vector<std::string> arguments = c.options;
    for (const std::string& argument :
         {std::string("-o"), out.path(), std::string("--report"), out / "report.json", source}) {
      arguments.push_back(argument);
    }
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    const std::string report = ReadFile(out / "report.json").value_or("");
    EXPECT_NE(MemberEntry(report, "content.xml").find(c.content_status), std::string::npos)
        << report;
    EXPECT_NE(report.find(c.encryption), std::string::npos) << report;
  }
}

// --password asks on the terminal, naming the document, and does not show what is typed.
TEST_F(CliTest, AsksForThePasswordOnTheTerminalWithoutEcho) {
  const std::string source = Source("Locked.ods", ProtectedAndDamaged());
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(VELLOMIR_REPAIR_BINARY, VELLOMIR_REPAIR_BINARY, "--password", "-o", output_.c_str(),
            source.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  bool answered = false;
  char buffer[4096];
  for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<size_t>(n));
    if (!answered && seen.find("Password for Locked.ods: ") != std::string::npos) {
      answered = true;
      const std::string typed = std::string(testing::kTestPassword) + "\n";
      ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_TRUE(answered) << seen;
  EXPECT_EQ(seen.find(testing::kTestPassword), std::string::npos) << seen;
  EXPECT_NE(seen.find("Part completed : content.xml"), std::string::npos) << seen;
}

}  // namespace
}  // namespace vellomir
