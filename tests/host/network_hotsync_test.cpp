// Network HotSyncs between the two hotsync commands over the loopback
// address: `hotsync sync --listen` with the conduit on one side, `hotsync
// handheld --connect` playing the handheld from a folder on the other. Each
// is held to a folder HotSync (`hotsync sync --handheld`) of a copy of the
// same handheld and data: the same exit status, events file, trace file and
// databases. Then the link cut at each request, DLP errors, and the
// commands' own failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "palm/dlp/dlp_calls.h"
#include "palm/link/link.h"
#include "palm/link/netsync.h"
#include "palm/pdb/pdb_file.h"
#include "platform/os/net.h"
#include "tests/host/hotsync_fixture.h"
#include "tests/support/pdb_checks.h"
#include "tests/support/pseudo_cable.h"

namespace {

using sormel::test::Child;
using sormel::test::Outcome;
using sormel::test::ReadWhole;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NetworkHotsyncTest : public sormel::test::HotsyncSidesTest {
 protected:
  NetworkHotsyncTest() : HotsyncSidesTest("network_") {}

  static sormel::PdbDatabase Database(const fs::path& file) {
    sormel::PdbDatabase db;
    std::string message;
    EXPECT_EQ(sormel::ReadPdbFile(file.string(), &db, &message), sormel::PdbError::kNone)
        << message;
    return db;
  }

  // The databases of two handheld folders hold the same: every header field
  // but the modification date (the time of the write), every record.
  static void ExpectSameDatabases(const fs::path& a, const fs::path& b) {
    for (const char* name : {"KRZ7clok", "KRZ7ibut", "KRZ7evnt", "KRZ7updt", "KRZ7pref"}) {
      SCOPED_TRACE(name);
      sormel::PdbDatabase x = Database(a / (std::string(name) + ".pdb"));
      sormel::PdbDatabase y = Database(b / (std::string(name) + ".pdb"));
      EXPECT_EQ(x.modificationNumber, y.modificationNumber);
      x.modificationDate = y.modificationDate = 0;
      EXPECT_EQ(x.name, y.name);
      EXPECT_EQ(x.attributes, y.attributes);
      EXPECT_EQ(x.version, y.version);
      EXPECT_EQ(x.uniqueIdSeed, y.uniqueIdSeed);
      sormel::test::ExpectSameRecords(y.records, x.records);
    }
  }

  // A HotSync of `side` left what the folder HotSync of `folderSide` left:
  // the same events file, trace file and databases.
  static void ExpectLeftAsTheFolderHotSync(const fs::path& folderSide, const fs::path& side) {
    EXPECT_EQ(ReadWhole(side / "data" / "Events.TXT"),
              ReadWhole(folderSide / "data" / "Events.TXT"));
    EXPECT_EQ(ReadWhole(side / "run" / "Sormel.log"), ReadWhole(folderSide / "run" / "Sormel.log"));
    ExpectSameDatabases(folderSide / "handheld", side / "handheld");
  }

  // Every file of a folder, by name, with its bytes.
  static std::vector<std::pair<std::string, std::string>> Files(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      files.emplace_back(entry.path().filename().string(), ReadWhole(entry.path()));
    }
    std::sort(files.begin(), files.end());
    return files;
  }
};

// The example handheld and generated ones of growing size: the network
// HotSync gives what the folder HotSync gives.
TEST_F(NetworkHotsyncTest, NetworkHotSyncIsTheFolderHotSync) {
  std::vector<int> sizes = {0};
#if defined(SORMEL_MAKE_WORKLOAD)
  sizes.insert(sizes.end(), {1, 20000});
#endif
  for (const int events : sizes) {
    SCOPED_TRACE(events == 0 ? std::string("example handheld")
                             : std::to_string(events) + " generated events");
    const fs::path folderSide = Side("folder" + std::to_string(events), events);
    const fs::path netSide = Side("net" + std::to_string(events), events);
    ASSERT_EQ(Files(folderSide / "handheld"), Files(netSide / "handheld"));

    const Outcome folder = FolderSync(folderSide);
    const NetworkRun net = NetworkSync(netSide);
    EXPECT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(net.desktop.status, folder.status) << net.desktop.err;
    EXPECT_EQ(net.handheld.status, 0) << net.handheld.err;
    EXPECT_NE(net.desktop.out.find("handheld: Test User at 127.0.0.1:"), std::string::npos)
        << net.desktop.out;
    EXPECT_NE(net.handheld.out.find("log: \nSormel\n"), std::string::npos) << net.handheld.out;
    ExpectLeftAsTheFolderHotSync(folderSide, netSide);
  }
}

// A Sync Manager failure staged with --fail: the network HotSync fails
// where the folder HotSync fails, and leaves what it leaves.
TEST_F(NetworkHotsyncTest, FailOptionFailsTheNetworkHotSyncAsTheFolderOne) {
  for (const char* fail : {"read:2:0x4102", "purge:3:0x4101", "write:4:5"}) {
    SCOPED_TRACE(fail);
    const std::string tag = std::string(fail).substr(0, std::string(fail).find(':'));
    const fs::path folderSide = Side("folder_" + tag, 0);
    const fs::path netSide = Side("net_" + tag, 0);
    const Outcome folder = FolderSync(folderSide, {"--fail", fail});
    const NetworkRun net = NetworkSync(netSide, {}, {"--fail", fail});
    EXPECT_EQ(folder.status, 1) << folder.err;
    EXPECT_EQ(net.desktop.status, 1) << net.desktop.err;
    EXPECT_EQ(net.handheld.status, 0) << net.handheld.err;
    EXPECT_NE(net.desktop.err.find("injected failure of call"), std::string::npos)
        << net.desktop.err;
    ExpectLeftAsTheFolderHotSync(folderSide, netSide);
  }
}

// The handheld closes the connection instead of answering each request in
// turn: the desktop's HotSync fails with a message naming the request, the
// handheld folder is left exactly as it was, and no event is lost (each is
// still on the handheld; the events file holds the old lines, then at most
// lines of the handheld's events).
TEST_F(NetworkHotsyncTest, LinkCutAtEachRequestLosesNothing) {
  const fs::path side = Side("side", 0);
  const auto handheldBefore = Files(side / "handheld");
  const std::string eventsBefore = ReadWhole(side / "data" / "Events.TXT");
  // A clean run on a copy tells how many requests a HotSync makes, and the
  // lines it adds.
  const fs::path clean = Side("clean", 0);
  const NetworkRun full = NetworkSync(clean);
  ASSERT_EQ(full.desktop.status, 0) << full.desktop.err;
  const std::string marker = "after ";
  const size_t at = full.handheld.out.find(marker);
  ASSERT_NE(at, std::string::npos) << full.handheld.out;
  const int requests = std::stoi(full.handheld.out.substr(at + marker.size()));
  ASSERT_GT(requests, 20);
  const std::string added = ReadWhole(clean / "data" / "Events.TXT").substr(eventsBefore.size());

  for (int cut = 1; cut <= requests; ++cut) {
    SCOPED_TRACE("cut at request " + std::to_string(cut));
    const NetworkRun run = NetworkSync(side, {"--cut-at", std::to_string(cut)});
    EXPECT_EQ(run.handheld.status, 1);
    EXPECT_NE(run.handheld.err.find("--cut-at " + std::to_string(cut)), std::string::npos)
        << run.handheld.err;
    EXPECT_NE(run.desktop.status, 0) << run.desktop.out;
    EXPECT_NE(run.desktop.err.find("the handheld closed the connection"), std::string::npos)
        << run.desktop.err;
    EXPECT_EQ(Files(side / "handheld"), handheldBefore);
    const std::string events = ReadWhole(side / "data" / "Events.TXT");
    ASSERT_EQ(events.substr(0, eventsBefore.size()), eventsBefore);
    EXPECT_EQ(added.substr(0, events.size() - eventsBefore.size()),
              events.substr(eventsBefore.size()));
    // The next HotSync starts from the old events file again.
    std::ofstream(side / "data" / "Events.TXT", std::ios::binary) << eventsBefore;
  }
}

// A DLP error at a request of each kind the conduit makes: the HotSync
// fails with the status of that error, the desktop names the request and
// the database, and nothing is lost.
TEST_F(NetworkHotsyncTest, DlpErrorAtEachRequestKindFailsTheHotSyncClearly) {
  const struct {
    const char* staged;
    const char* named;
  } cases[] = {
      {"OpenDB:1:10", "OpenDB \"KRZ7clok\": the handheld answered DLP error 10"},
      {"ReadOpenDBInfo:2:1", "ReadOpenDBInfo \"KRZ7ibut\": the handheld answered DLP error 1"},
      {"ReadRecord:1:3", "ReadRecord \"KRZ7clok\": the handheld answered DLP error 3"},
      {"DeleteRecord:3:1", "DeleteRecord \"KRZ7evnt\": the handheld answered DLP error 1"},
      {"WriteRecord:1:16", "WriteRecord \"KRZ7clok\": the handheld answered DLP error 16"},
      {"CloseDB:1:1", "CloseDB \"KRZ7clok\": the handheld answered DLP error 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.staged);
    const fs::path side = Side(std::string("side_") + std::to_string(&c - cases), 0);
    const std::string eventsBefore = ReadWhole(side / "data" / "Events.TXT");
    const NetworkRun run = NetworkSync(side, {"--dlp-error", c.staged});
    EXPECT_EQ(run.desktop.status, 1) << run.desktop.out;
    EXPECT_NE(run.desktop.err.find(c.named), std::string::npos) << run.desktop.err;
    EXPECT_NE(run.desktop.err.find("hotsync: the HotSync failed: result"), std::string::npos)
        << run.desktop.err;
    // The sync was ended: the handheld holds what the HotSync did, and every
    // event is in the file or still on the handheld.
    EXPECT_EQ(run.handheld.status, 0) << run.handheld.err;
    const std::string events = ReadWhole(side / "data" / "Events.TXT");
    ASSERT_EQ(events.substr(0, eventsBefore.size()), eventsBefore);
    if (events.size() == eventsBefore.size()) {
      EXPECT_FALSE(Database(side / "handheld" / "KRZ7evnt.pdb").records.empty());
    }
  }
}

// What each command says when there is no network HotSync to be had.
TEST_F(NetworkHotsyncTest, NoPeerIsAClearFailure) {
  const fs::path side = Side("side", 0);
  {
    Child desktop(side / "run", SORMEL_HOTSYNC,
                  {"sync", "--listen", "127.0.0.1:0", "--timeout", "1", "--profile",
                   (side / "win.ini").string()});
    const Outcome outcome = desktop.Wait(20s);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("hotsync: no network HotSync: no connection within"),
              std::string::npos)
        << outcome.err;
  }
  {
    // A port nobody listens on: the one a listener had a moment ago.
    Child desktop(side / "run", SORMEL_HOTSYNC,
                  {"sync", "--listen", "127.0.0.1:0", "--timeout", "1", "--profile",
                   (side / "win.ini").string()});
    const int port = desktop.ListeningPort();
    ASSERT_GT(port, 0);
    desktop.Wait(20s);
    Child handheld(side / "run", SORMEL_HOTSYNC,
                   {"handheld", "--connect", "127.0.0.1:" + std::to_string(port), "--handheld",
                    (side / "handheld").string(), "--timeout", "5"});
    const Outcome outcome = handheld.Wait(20s);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("hotsync: no network HotSync: connect to 127.0.0.1:"),
              std::string::npos)
        << outcome.err;
  }
  const struct {
    std::vector<std::string> args;
    const char* says;
  } usage[] = {
      {{"sync", "--profile", "win.ini"}, "give the handheld, either a folder"},
      {{"sync", "--listen", "14238", "--handheld", "x"}, "give the handheld, either a folder"},
      {{"sync", "--listen", "host:"}, "expected [ADDR:]PORT"},
      {{"sync", "--listen", "70000"}, "expected [ADDR:]PORT"},
      {{"handheld", "--connect", "14238", "--handheld", "."}, "expected HOST:PORT"},
      {{"handheld", "--connect", "h:1", "--handheld", ".", "--dlp-error", "Nope:1:1"},
       "expected FUNCTION:N:ERROR"},
      {{"handheld", "--connect", "h:1", "--handheld", ".", "--dlp-error", "ReadRecord:0:1"},
       "expected FUNCTION:N:ERROR"},
      {{"handheld", "--connect", "h:1", "--handheld", ".", "--ram-size", "1023"},
       "--ram-size 1023: give bytes"},
      {{"handheld", "--connect", "h:1", "--handheld", ".", "--ram-size", "4096M"},
       "--ram-size 4096M: give bytes"},
      {{"handheld", "--connect", "h:1", "--handheld", ".", "--ram-size", "2G"},
       "--ram-size 2G: give bytes"},
      {{"handheld", "--connect", "h:1", "--handheld", ".", "--dlp", "2.0"},
       "hotsync: --dlp 2.0: expected 1.1, 1.2, 1.3 or 1.4"},
      {{"handheld", "--connect", "h:1", "--handheld", ".", "--dlp", "1"}, "--dlp 1: expected 1.1"},
      // Taken: the handheld goes on to connect.
      {{"handheld", "--connect", "127.0.0.1:1", "--handheld", ".", "--ram-size", "4095M", "--dlp",
        "1.1", "--timeout", "1"},
       "hotsync: no network HotSync"},
      {{"handheld", "--port", "/dev/null", "--connect", "h:1", "--handheld", "."},
       "either over the network with --connect HOST:PORT or in a cradle with --port DEVICE"},
      {{"handheld", "--port", "/dev/null", "--protocol", "auto", "--handheld", "."},
       "--protocol auto: a handheld in its cradle speaks serial or net"},
      {{"sync", "--port", "/dev/null", "--speed", "14400"}, "--speed 14400: expected 9600"},
      {{"sync", "--port", "/dev/null", "--protocol", "usb"}, "--protocol usb: expected serial"},
      {{"sync", "--port", "/dev/null", "--listen", "1"}, "or a cradle with --port DEVICE"},
      {{"sync", "--port", "/dev/null", "--timeout", "1"},
       "hotsync: no HotSync on /dev/null: /dev/null: not a serial port"},
      // No USB handheld here (or no USB at all in this build): said, not waited for.
      {{"sync", "--port", "usb:", "--timeout", "1"}, "hotsync: no HotSync on USB: "},
  };
  for (const auto& u : usage) {
    Child child(side / "run", SORMEL_HOTSYNC, u.args);
    const Outcome outcome = child.Wait(20s);
    EXPECT_EQ(outcome.status, 2) << u.args[0] << " " << u.args[1] << " " << u.args[2];
    EXPECT_NE(outcome.err.find(u.says), std::string::npos) << outcome.err;
  }
}

// A folder where two files hold one database is refused before any
// connection, naming the database and both files, as a folder HotSync
// refuses it.
TEST_F(NetworkHotsyncTest, HandheldFolderWithTwoFilesOfOneDatabaseIsRefused) {
  const fs::path side = Side("side", 0);
  const fs::path original = side / "handheld" / "KRZ7clok.pdb";
  const fs::path copy = side / "handheld" / "Copy of KRZ7clok.pdb";
  fs::copy_file(original, copy);
  // Nobody listens there: the refusal must come before the connect.
  Child handheld(side / "run", SORMEL_HOTSYNC,
                 {"handheld", "--connect", "127.0.0.1:1", "--handheld",
                  (side / "handheld").string(), "--timeout", "1"});
  const Outcome outcome = handheld.Wait(20s);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.err.find("hotsync: database \"KRZ7clok\" is in two files, " + copy.string() +
                             " and " + original.string() +
                             ": move one of them out of the handheld folder"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.err.find("connect to"), std::string::npos) << outcome.err;
}

// The handheld command driven by a desktop of the test's own, which walks
// past the end of the database list (twice) and sends a log without a line
// end, as other desktops do: the normal answer is said in plain words on the
// standard output, the log line is closed, nothing is called a problem, and
// the requests are counted by function at the end.
TEST_F(NetworkHotsyncTest, HandheldSaysNormalAnswersPlainlyAndClosesTheLogLine) {
  namespace palm = sormel::palm;
  namespace os = sormel::os;
  const fs::path side = Side("side", 0);
  os::TcpSocket listener;
  std::string why;
  ASSERT_TRUE(os::ListenTcp("127.0.0.1", 0, &listener, &why)) << why;
  Child handheld(side / "run", SORMEL_HOTSYNC,
                 {"handheld", "--connect", "127.0.0.1:" + std::to_string(os::LocalPort(listener)),
                  "--handheld", (side / "handheld").string(), "--timeout", "10"});
  os::TcpSocket connection;
  std::string peer;
  ASSERT_TRUE(os::AcceptTcp(listener, 10000, &connection, &peer, &why)) << why;
  {
    palm::DesktopLink desktop(palm::NetSyncTransport::OverTcp(std::move(connection), 10000));
    ASSERT_TRUE(desktop.Handshake(&why)) << why;
    palm::DlpResponse answer;
    palm::ReadDbListRequest list;
    list.startIndex = 200;  // past the example's five databases
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(desktop.Call(palm::Encode(list), &answer, &why)) << why;
      EXPECT_EQ(answer.error, palm::kDlpErrNotFound);
    }
    palm::AddSyncLogEntryRequest log;
    log.text = "Backup done";
    ASSERT_TRUE(desktop.Call(palm::Encode(log), &answer, &why)) << why;
    ASSERT_TRUE(desktop.Call(palm::Encode(palm::EndOfSyncRequest{}), &answer, &why)) << why;
    EXPECT_EQ(answer.error, palm::kDlpErrNone);
  }  // the desktop closes the connection
  const Outcome outcome = handheld.Wait(20s);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("ReadDBList: the end of the database list\n"), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("log: Backup done\nresult: "), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find(" requests\nrequests: ReadDBList 2, AddSyncLogEntry 1, EndOfSync 1\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

// Every file under a folder and its bytes, by path relative to the folder.
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = ReadWhole(entry.path());
    }
  }
  return files;
}

// A hostile desktop: names that reach outside the folder or name devices,
// requests on handles never opened, malformed arguments, records that do
// not fit the handheld's RAM. Each is a DLP error; the link stays up; the
// sync still ends; nothing outside the handheld folder is touched, and in
// it only what fitted was written.
TEST_F(NetworkHotsyncTest, HostileDesktopGetsDlpErrorsAndTouchesNothingOutsideTheFolder) {
  namespace palm = sormel::palm;
  namespace os = sormel::os;
  const fs::path side = Side("side", 0);
  const std::map<std::string, std::string> before = Tree(dir_);
  // RAM for what the folder holds, a new database and one record of 30,000
  // bytes, not two.
  uint64_t used = 0;
  for (const auto& entry : fs::directory_iterator(side / "handheld")) used += entry.file_size();
  const uint64_t ram = used + 80 + 8 + 30000 + 20000;
  os::TcpSocket listener;
  std::string why;
  ASSERT_TRUE(os::ListenTcp("127.0.0.1", 0, &listener, &why)) << why;
  Child handheld(side / "run", SORMEL_HOTSYNC,
                 {"handheld", "--connect", "127.0.0.1:" + std::to_string(os::LocalPort(listener)),
                  "--handheld", (side / "handheld").string(), "--timeout", "10", "--ram-size",
                  std::to_string(ram)});
  os::TcpSocket connection;
  std::string peer;
  ASSERT_TRUE(os::AcceptTcp(listener, 10000, &connection, &peer, &why)) << why;
  size_t written = 0;
  {
    palm::DesktopLink desktop(palm::NetSyncTransport::OverTcp(std::move(connection), 10000));
    ASSERT_TRUE(desktop.Handshake(&why)) << why;
    const auto ask = [&](const palm::DlpRequest& request) {
      palm::DlpResponse answer;
      EXPECT_TRUE(desktop.Call(request, &answer, &why)) << why;
      return answer.error;
    };
    const auto create = [](const std::string& name) {
      palm::CreateDbRequest request;
      request.name = name;
      request.type = {'D', 'A', 'T', 'A'};
      return palm::Encode(request);
    };
    const struct {
      const char* what;
      palm::DlpRequest request;
      uint16_t error;
    } hostile[] = {
        {"../", create("../Escaped"), palm::kDlpErrParam},
        {"an absolute path", create("/tmp/Escaped"), palm::kDlpErrParam},
        {"a backslash", create("..\\Escaped"), palm::kDlpErrParam},
        {"a drive", create("C:Escaped"), palm::kDlpErrParam},
        {"a device", create("CON"), palm::kDlpErrParam},
        {"a resource name with ..",
         [] {
           palm::CreateDbRequest request;
           request.name = "..";
           request.attributes = palm::kDlpDbResource;
           return palm::Encode(request);
         }(),
         palm::kDlpErrParam},
        {"a record of a handle never opened",
         palm::Encode(palm::WriteRecordRequest{9, palm::kDlpWriteRecordData, 0, 0, 0, {1}}),
         palm::kDlpErrNoneOpen},
        {"a delete of a handle never opened",
         palm::Encode(palm::DeleteRecordRequest{200, palm::kDlpDeleteAll, 0}),
         palm::kDlpErrNoneOpen},
        {"a CreateDB argument cut short", palm::DlpRequest{0x18, {palm::DlpArg{0x20, {1, 2, 3}}}},
         palm::kDlpErrParam},
        {"a WriteRecord length past its argument",
         palm::DlpRequest{0x1B, {palm::DlpArg{0x20, {1, 0x80, 0, 0, 0, 0, 0, 0}}}},
         palm::kDlpErrParam},
    };
    for (const auto& h : hostile) EXPECT_EQ(ask(h.request), h.error) << h.what;

    // Records of 30,000 bytes into a new database until the RAM is full.
    palm::DlpResponse answer;
    ASSERT_TRUE(desktop.Call(create("Big"), &answer, &why)) << why;
    ASSERT_EQ(answer.error, palm::kDlpErrNone);
    palm::DbHandleResult opened;
    ASSERT_TRUE(palm::DecodeAnswer<palm::CreateDbRequest>(answer, &opened, &why)) << why;
    uint16_t error = palm::kDlpErrNone;
    for (int i = 0; i < 10 && error == palm::kDlpErrNone; ++i) {
      error = ask(palm::Encode(palm::WriteRecordRequest{opened.handle, palm::kDlpWriteRecordData, 0,
                                                        0, 0, std::vector<uint8_t>(30000, 'x')}));
      if (error == palm::kDlpErrNone) ++written;
    }
    EXPECT_EQ(error, palm::kDlpErrNotEnoughSpace);
    ASSERT_TRUE(desktop.Call(palm::Encode(palm::EndOfSyncRequest{}), &answer, &why)) << why;
    EXPECT_EQ(answer.error, palm::kDlpErrNone);
  }
  const Outcome outcome = handheld.Wait(20s);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(written, 1u);

  std::map<std::string, std::string> after = Tree(dir_);
  const std::string big = (fs::path("side") / "handheld" / "Big.pdb").string();
  ASSERT_EQ(after.count(big), 1u);
  sormel::PdbDatabase made;
  std::string message;
  ASSERT_EQ(sormel::ReadPdbFile((side / "handheld" / "Big.pdb").string(), &made, &message),
            sormel::PdbError::kNone)
      << message;
  EXPECT_EQ(made.records.size(), written);
  after.erase(big);
  // The commands' own output goes to the run folder.
  std::erase_if(after, [](const auto& file) {
    return file.first.rfind((fs::path("side") / "run").string(), 0) == 0;
  });
  for (const auto& [file, bytes] : before) {
    EXPECT_TRUE(after.count(file) == 1 && after[file] == bytes) << file << " changed";
  }
  for (const auto& [file, bytes] : after) {
    EXPECT_EQ(before.count(file), 1u) << file << " is new";
  }
}

// A handheld in its cradle: `hotsync sync --port` and `hotsync handheld
// --port` on the two ends of a pseudo cable, with the serial stack (its
// speed change to the desktop's --speed included) and with NetSync on the
// line (at its one speed), named to the
// desktop or told by the handheld's first bytes, give what the folder
// HotSync gives: the example handheld, and generated ones of one event and
// of many (the events spread over several Event records, the serial stack's
// packets and NetSync's frames).
TEST_F(NetworkHotsyncTest, CradleHotSyncIsTheFolderHotSync) {
  const struct {
    int events;            // 0: the example handheld
    const char* protocol;  // the handheld's
    const char* told;      // the desktop's --protocol; "auto": none given
  } cases[] = {
      {0, "serial", "serial"},     {0, "net", "net"},      {0, "serial", "auto"},
      {0, "net", "auto"},          {1, "serial", "auto"},  {1, "net", "net"},
      {20000, "serial", "serial"}, {20000, "net", "auto"},
  };
  std::map<int, fs::path> folderSides;  // the folder HotSync of each handheld, made once
  for (const auto& c : cases) {
#if !defined(SORMEL_MAKE_WORKLOAD)
    if (c.events != 0) continue;
#endif
    const char* protocol = c.protocol;
    SCOPED_TRACE((c.events == 0 ? std::string("example handheld")
                                : std::to_string(c.events) + " generated events") +
                 ", " + protocol + ", the desktop told " + c.told);
    if (folderSides.count(c.events) == 0) {
      const fs::path folderSide = Side("folder" + std::to_string(c.events), c.events);
      const Outcome folder = FolderSync(folderSide);
      ASSERT_EQ(folder.status, 0) << folder.err;
      folderSides[c.events] = folderSide;
    }
    const fs::path& folderSide = folderSides[c.events];
    const fs::path side = Side(std::string("cradle_") + std::to_string(&c - cases), c.events);
    fs::create_directories(side / "hh");
    sormel::test::PseudoCable cable;
    std::string why;
    if (!cable.Open(&why)) GTEST_SKIP() << why;
    std::vector<std::string> desktopArgs = {
        "sync", "--port",    cable.desktopEnd(),         "--timeout",
        "20",   "--profile", (side / "win.ini").string()};
    if (std::string(protocol) == "serial")
      desktopArgs.insert(desktopArgs.end(), {"--speed", "57600"});
    if (std::string(c.told) != "auto")
      desktopArgs.insert(desktopArgs.end(), {"--protocol", c.told});
    Child desktop(side / "run", SORMEL_HOTSYNC, desktopArgs);
    // The desktop's end is open (and raw) before the handheld calls.
    ASSERT_TRUE(desktop.WaitForOutput("waiting: ")) << ReadWhole(side / "run" / "stderr.txt");
    Child handheld(side / "hh", SORMEL_HOTSYNC,
                   {"handheld", "--port", cable.handheldEnd(), "--protocol", protocol, "--handheld",
                    (side / "handheld").string(), "--user", "Test User", "--timeout", "20"});
    const Outcome hh = handheld.Wait();
    const Outcome net = desktop.Wait();
    EXPECT_EQ(net.status, 0) << net.out << net.err;
    EXPECT_EQ(hh.status, 0) << hh.out << hh.err;
    EXPECT_NE(net.out.find("handheld: Test User at " + cable.desktopEnd()), std::string::npos)
        << net.out;
    EXPECT_NE(hh.out.find("log: \nSormel\n"), std::string::npos) << hh.out;
    ExpectLeftAsTheFolderHotSync(folderSide, side);
  }
}

// NetSync on a cradle's line keeps one speed from start to end, 9600 bit/s
// unless --speed says otherwise: the two ends meet at 9600 with no --speed
// and at a --speed given to both (the cable saw both ends at it); with
// --speed on one end only, the cable garbles what goes between them and the
// HotSync fails, the handheld folder left as it was.
TEST_F(NetworkHotsyncTest, CradleNetSyncKeepsOneSpeedOnBothEnds) {
  const struct {
    const char* desktopSpeed;  // "": none given
    const char* handheldSpeed;
    std::set<uint32_t> speeds;  // the two ends', as the cable saw them
  } cases[] = {
      {"", "", {9600}},
      {"57600", "", {9600, 57600}},
      {"", "57600", {9600, 57600}},
      {"57600", "57600", {57600}},
  };
  for (const auto& c : cases) {
    const bool meets = c.speeds.size() == 1;
    SCOPED_TRACE(std::string("desktop --speed ") + c.desktopSpeed + ", handheld --speed " +
                 c.handheldSpeed);
    const fs::path side = Side("netspeed_" + std::to_string(&c - cases), 0);
    fs::create_directories(side / "hh");
    const auto handheldBefore = Files(side / "handheld");
    sormel::test::PseudoCable cable;
    std::string why;
    if (!cable.Open(&why)) GTEST_SKIP() << why;
    // Where the two cannot meet, the desktop fails at the handheld's first
    // packet, garbled, and the handheld waits for an answer that never comes:
    // its wait is short.
    const char* desktopWait = meets ? "20" : "5";
    const char* handheldWait = meets ? "20" : "1";
    std::vector<std::string> desktopArgs = {"sync",       "--port",    cable.desktopEnd(),
                                            "--protocol", "net",       "--timeout",
                                            desktopWait,  "--profile", (side / "win.ini").string()};
    std::vector<std::string> handheldArgs = {
        "handheld",  "--port",     cable.handheldEnd(),          "--protocol",
        "net",       "--handheld", (side / "handheld").string(), "--timeout",
        handheldWait};
    if (*c.desktopSpeed != 0) desktopArgs.insert(desktopArgs.end(), {"--speed", c.desktopSpeed});
    if (*c.handheldSpeed != 0)
      handheldArgs.insert(handheldArgs.end(), {"--speed", c.handheldSpeed});
    Child desktop(side / "run", SORMEL_HOTSYNC, desktopArgs);
    ASSERT_TRUE(desktop.WaitForOutput("waiting: ")) << ReadWhole(side / "run" / "stderr.txt");
    Child handheld(side / "hh", SORMEL_HOTSYNC, handheldArgs);
    const Outcome hh = handheld.Wait();
    const Outcome net = desktop.Wait();
    EXPECT_EQ(cable.speedsSeen(), c.speeds);
    if (meets) {
      EXPECT_EQ(net.status, 0) << net.out << net.err;
      EXPECT_EQ(hh.status, 0) << hh.out << hh.err;
      EXPECT_EQ(cable.garbled(), 0);
      continue;
    }
    EXPECT_NE(net.status, 0) << net.out;
    EXPECT_NE(hh.status, 0) << hh.out;
    EXPECT_GT(cable.garbled(), 0);
    EXPECT_EQ(Files(side / "handheld"), handheldBefore);
  }
}

// The desktop's wait for the HotSync button: with --timeout it ends at that
// time, whatever the protocol, saying so; without, it outlasts it and the
// handheld that calls later is still served.
TEST_F(NetworkHotsyncTest, CradleDesktopWaitsForTheButtonAsLongAsTold) {
  const fs::path side = Side("side", 0);
  for (const char* protocol : {"serial", "net", "auto"}) {
    SCOPED_TRACE(protocol);
    sormel::test::PseudoCable cable;
    std::string why;
    if (!cable.Open(&why)) GTEST_SKIP() << why;
    const auto start = std::chrono::steady_clock::now();
    Child desktop(side / "run", SORMEL_HOTSYNC,
                  {"sync", "--port", cable.desktopEnd(), "--protocol", protocol, "--timeout", "1",
                   "--profile", (side / "win.ini").string()});
    const Outcome outcome = desktop.Wait(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_NE(outcome.err.find("hotsync: no HotSync on " + cable.desktopEnd() +
                               ": waiting for the handheld: "),
              std::string::npos)
        << outcome.err;
  }

  fs::create_directories(side / "hh");
  sormel::test::PseudoCable cable;
  std::string why;
  if (!cable.Open(&why)) GTEST_SKIP() << why;
  Child desktop(side / "run", SORMEL_HOTSYNC,
                {"sync", "--port", cable.desktopEnd(), "--profile", (side / "win.ini").string()});
  ASSERT_TRUE(desktop.WaitForOutput("waiting: ")) << ReadWhole(side / "run" / "stderr.txt");
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(desktop.Running()) << ReadWhole(side / "run" / "stderr.txt");
  Child handheld(side / "hh", SORMEL_HOTSYNC,
                 {"handheld", "--port", cable.handheldEnd(), "--handheld",
                  (side / "handheld").string(), "--timeout", "20"});
  const Outcome hh = handheld.Wait();
  const Outcome net = desktop.Wait();
  EXPECT_EQ(hh.status, 0) << hh.err;
  EXPECT_EQ(net.status, 0) << net.err;
}

// Noise on a serial cradle's line: a few damaged, lost or doubled bytes are
// sent again by the serial stack and the HotSync gives what the folder
// HotSync gives; a line too noisy to carry the HotSync makes it fail with
// the request named, and nothing is lost: each event is on the handheld or
// in the events file (the handheld folder unchanged, the events file the
// old lines and at most the new ones).
TEST_F(NetworkHotsyncTest, NoisyCradleLineRecoversOrFailsLosingNothing) {
  const fs::path folderSide = Side("folder", 0);
  const std::string eventsBefore = ReadWhole(folderSide / "data" / "Events.TXT");
  const Outcome folder = FolderSync(folderSide);
  ASSERT_EQ(folder.status, 0) << folder.err;
  const std::string added =
      ReadWhole(folderSide / "data" / "Events.TXT").substr(eventsBefore.size());
  const struct {
    const char* what;
    double rate;
    bool completes;
  } cases[] = {
      {"a little noise", 1.0 / 60000, true},
      {"a line too noisy", 1.0 / 25, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path side = Side(std::string("noisy_") + std::to_string(&c - cases), 0);
    fs::create_directories(side / "hh");
    const auto handheldBefore = Files(side / "handheld");
    sormel::test::PseudoCable cable;
    cable.SetNoise(c.rate, 1234);
    std::string why;
    if (!cable.Open(&why)) GTEST_SKIP() << why;
    Child desktop(side / "run", SORMEL_HOTSYNC,
                  {"sync", "--port", cable.desktopEnd(), "--timeout", "10", "--profile",
                   (side / "win.ini").string()});
    ASSERT_TRUE(desktop.WaitForOutput("waiting: ")) << ReadWhole(side / "run" / "stderr.txt");
    Child handheld(side / "hh", SORMEL_HOTSYNC,
                   {"handheld", "--port", cable.handheldEnd(), "--handheld",
                    (side / "handheld").string(), "--timeout", "10"});
    const Outcome hh = handheld.Wait(std::chrono::seconds(120));
    const Outcome net = desktop.Wait(std::chrono::seconds(120));
    EXPECT_GT(cable.damaged(), 0);
    const std::string events = ReadWhole(side / "data" / "Events.TXT");
    if (c.completes) {
      EXPECT_EQ(net.status, 0) << net.out << net.err;
      EXPECT_EQ(hh.status, 0) << hh.out << hh.err;
      EXPECT_EQ(events, eventsBefore + added);
      ExpectSameDatabases(folderSide / "handheld", side / "handheld");
      continue;
    }
    EXPECT_NE(net.status, 0) << net.out;
    EXPECT_NE(net.err.find("hotsync: "), std::string::npos) << net.err;
    ASSERT_EQ(events.substr(0, eventsBefore.size()), eventsBefore);
    if (Files(side / "handheld") == handheldBefore) {
      EXPECT_EQ(added.substr(0, events.size() - eventsBefore.size()),
                events.substr(eventsBefore.size()));
    } else {
      // The handheld took the end of the sync: its events are all on disk.
      EXPECT_EQ(events, eventsBefore + added);
    }
  }
}

// The cradle's line cut at each request in turn (the handheld lifted from
// its cradle instead of answering it): the desktop's HotSync fails, naming
// the request the line went away at, the handheld folder is left exactly as it was, and no
// event is lost (the events file holds the old lines, then at most the
// lines of the handheld's events, which are all still on the handheld).
TEST_F(NetworkHotsyncTest, CradleLineCutAtEachRequestLosesNothing) {
  const fs::path clean = Side("clean", 0);
  const std::string eventsBefore = ReadWhole(clean / "data" / "Events.TXT");
  // A whole HotSync tells how many requests there are, and the lines added.
  int requests = 0;
  std::string added;
  {
    fs::create_directories(clean / "hh");
    sormel::test::PseudoCable cable;
    std::string why;
    if (!cable.Open(&why)) GTEST_SKIP() << why;
    Child desktop(clean / "run", SORMEL_HOTSYNC,
                  {"sync", "--port", cable.desktopEnd(), "--timeout", "20", "--profile",
                   (clean / "win.ini").string()});
    ASSERT_TRUE(desktop.WaitForOutput("waiting: "));
    Child handheld(clean / "hh", SORMEL_HOTSYNC,
                   {"handheld", "--port", cable.handheldEnd(), "--handheld",
                    (clean / "handheld").string(), "--timeout", "20"});
    const Outcome hh = handheld.Wait();
    ASSERT_EQ(desktop.Wait().status, 0);
    const std::string marker = "after ";
    const size_t at = hh.out.find(marker);
    ASSERT_NE(at, std::string::npos) << hh.out;
    requests = std::stoi(hh.out.substr(at + marker.size()));
    added = ReadWhole(clean / "data" / "Events.TXT").substr(eventsBefore.size());
  }
  ASSERT_GT(requests, 20);

  const fs::path side = Side("side", 0);
  fs::create_directories(side / "hh");
  const auto handheldBefore = Files(side / "handheld");
  for (int cut = 1; cut <= requests; ++cut) {
    SCOPED_TRACE("cut at request " + std::to_string(cut));
    sormel::test::PseudoCable cable;
    std::string why;
    ASSERT_TRUE(cable.Open(&why)) << why;
    Child desktop(side / "run", SORMEL_HOTSYNC,
                  {"sync", "--port", cable.desktopEnd(), "--timeout", "20", "--profile",
                   (side / "win.ini").string()});
    ASSERT_TRUE(desktop.WaitForOutput("waiting: "));
    Child handheld(
        side / "hh", SORMEL_HOTSYNC,
        {"handheld", "--port", cable.handheldEnd(), "--handheld", (side / "handheld").string(),
         "--timeout", "20", "--cut-at", std::to_string(cut)});
    const Outcome hh = handheld.Wait();
    EXPECT_EQ(hh.status, 1) << hh.err;
    cable.Pull();
    const Outcome net = desktop.Wait();
    // Before the conduit began the HotSync could not start (2); after, it
    // failed (1).
    EXPECT_TRUE(net.status == 1 || net.status == 2) << net.status << net.err;
    EXPECT_NE(net.err.find(": the handheld closed the connection"), std::string::npos) << net.err;
    EXPECT_EQ(Files(side / "handheld"), handheldBefore);
    const std::string events = ReadWhole(side / "data" / "Events.TXT");
    ASSERT_EQ(events.substr(0, eventsBefore.size()), eventsBefore);
    EXPECT_EQ(added.substr(0, events.size() - eventsBefore.size()),
              events.substr(eventsBefore.size()));
    // The next HotSync starts from the old events file again.
    std::ofstream(side / "data" / "Events.TXT", std::ios::binary) << eventsBefore;
  }
}

}  // namespace
