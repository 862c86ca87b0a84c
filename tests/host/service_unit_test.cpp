// The service's unit as hotsync reads it (the unit file and its drop-ins),
// what its sandbox lets the service write, and hotsync serve --check --unit
// saying which folders of a configuration the service could not write, and
// the drop-in that would let it.
#include "host/service_unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/host/hotsync_fixture.h"

namespace sormel::test {
namespace {

using host::AccessUnder;
using host::SandboxAccess;
using host::ServiceUnit;

// These tests check how a service unit is read and what its sandbox lets the service write, first
// through direct calls and then through the program itself. ReadServiceUnit gets unit and drop-in
// text from disk, AccessUnder gets ServiceUnit values filled in by hand, and the last test runs
// hotsync as a child on a configuration and a unit. Every test works in a folder of its own, made
// in SetUp and deleted in TearDown, and builds its files and expected messages from that folder's
// path.
class ServiceUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name keeps the tests of this class out of each other's folders.
    dir_ = fs::path(::testing::TempDir()) /
           ("unit_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // canonical needs an existing path, so it comes after the folder is made. With links resolved
    // here, the paths the tests compare as text have one spelling.
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes the parent folders first, so a drop-in folder appears with its first file. The stream is
  // a temporary that closes at the end of its statement, so the text is written out before a
  // reader or a child process starts.
  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path dir_;
};

// The unit, then its drop-ins by name: the first folder's file of a name
// hides the later folders' of the same name, an empty setting forgets the
// paths before it, a line may go on after a backslash.
TEST_F(ServiceUnitTest, ReadsTheUnitThenItsDropInsByName) {
  Write(dir_ / "u.service",
        "[Unit]\nDescription=x\nReadWritePaths=/not/service\n[Service]\nUser=sormel\n"
        "SupplementaryGroups=dialout\nExecStart=/usr/bin/hotsync serve \\\n"
        "  --config /etc/sormel/serve.ini\nProtectSystem=strict\nProtectHome=true\n"
        "PrivateTmp=yes\nReadWritePaths=/srv/a -/srv/old/../c\nStateDirectory=sormel\n"
        "# ReadWritePaths=/commented\n");
  // The empty setting drops what u.service listed, and the quotes keep the space inside one path,
  // so the result is the single entry "/srv/b c".
  Write(dir_ / "etc" / "10-paths.conf",
        "[Service]\nReadWritePaths=\nReadWritePaths=\"/srv/b c\"\n");
  // Has the name of the file in etc, which is passed first, so neither this file nor /srv/hidden
  // may turn up in the result.
  Write(dir_ / "lib" / "10-paths.conf", "[Service]\nReadWritePaths=/srv/hidden\n");
  // The two settings combine differently: ProtectHome replaces the unit's true, while
  // SupplementaryGroups adds plugdev after dialout.
  Write(dir_ / "lib" / "20-home.conf",
        "[Service]\nProtectHome=read-only\nSupplementaryGroups=plugdev\n");
  // Without the .conf ending this is no drop-in; were it read, the user would come out as root.
  Write(dir_ / "lib" / "30-not-a-drop-in.txt", "[Service]\nUser=root\n");
  ServiceUnit unit;
  std::string why;
  // The order of the folders is their precedence. The folder "none" does not exist, which must not
  // make the read fail.
  ASSERT_TRUE(host::ReadServiceUnit(
      (dir_ / "u.service").string(),
      {(dir_ / "etc").string(), (dir_ / "none").string(), (dir_ / "lib").string()}, &unit, &why))
      << why;
  EXPECT_EQ(unit.files, (std::vector<std::string>{(dir_ / "u.service").string(),
                                                  (dir_ / "etc" / "10-paths.conf").string(),
                                                  (dir_ / "lib" / "20-home.conf").string()}));
  EXPECT_EQ(unit.user, "sormel");
  EXPECT_EQ(unit.supplementaryGroups, (std::vector<std::string>{"dialout", "plugdev"}));
  EXPECT_EQ(unit.config, "/etc/sormel/serve.ini");
  EXPECT_EQ(unit.protectSystem, "strict");
  EXPECT_EQ(unit.protectHome, "read-only");
  EXPECT_TRUE(unit.privateTmp);
  EXPECT_EQ(unit.readWritePaths, std::vector<std::string>{"/srv/b c"});
  // An ASSERT, because the next line indexes the first element.
  ASSERT_EQ(unit.ownFolders.size(), 1u);
  EXPECT_EQ(unit.ownFolders[0].first, "/var/lib/sormel");

  EXPECT_FALSE(host::ReadServiceUnit((dir_ / "none.service").string(), {}, &unit, &why));
  EXPECT_NE(why.find("none.service cannot be read"), std::string::npos) << why;
}

// A path can lie under several settings: /srv/b/ro/jane is under the writable /srv/b and the
// read-only /srv/b/ro, and the longer one wins. Whole path components must match, so /srv/bb is
// not under /srv/b and falls back to ProtectSystem=strict.
TEST_F(ServiceUnitTest, TheDeepestSettingDecides) {
  ServiceUnit strict;
  strict.protectSystem = "strict";
  strict.protectHome = "yes";
  strict.privateTmp = true;
  strict.readWritePaths = {"/srv/b"};
  strict.readOnlyPaths = {"/srv/b/ro"};
  // Each entry pairs a folder with the setting text that is reported as the reason.
  strict.ownFolders = {{"/var/lib/sormel", "StateDirectory=sormel"}};
  ServiceUnit full;
  full.protectSystem = "full";
  full.protectHome = "read-only";
  ServiceUnit yes;
  // Differs from full in /etc, which stays writable here, while /usr is read-only.
  yes.protectSystem = "yes";
  struct Case {
    const ServiceUnit* unit;
    const char* path;
    SandboxAccess access;
    const char* setting;
  } cases[] = {
      {&strict, "/var/lib/sormel/jane", SandboxAccess::kWrite, "StateDirectory=sormel"},
      {&strict, "/var/lib/sormel", SandboxAccess::kWrite, "StateDirectory=sormel"},
      {&strict, "/var/lib/sormelx", SandboxAccess::kReadOnly, "ProtectSystem=strict"},
      {&strict, "/home/jane/palm", SandboxAccess::kHidden, "ProtectHome=yes"},
      {&strict, "/root", SandboxAccess::kHidden, "ProtectHome=yes"},
      {&strict, "/tmp/palm", SandboxAccess::kPrivate, "PrivateTmp=yes"},
      {&strict, "/srv/b/jane", SandboxAccess::kWrite, "ReadWritePaths=/srv/b"},
      {&strict, "/srv/b/ro/jane", SandboxAccess::kReadOnly, "ReadOnlyPaths=/srv/b/ro"},
      {&strict, "/srv/bb", SandboxAccess::kReadOnly, "ProtectSystem=strict"},
      {&full, "/etc/sormel", SandboxAccess::kReadOnly, "ProtectSystem=full"},
      {&full, "/srv/jane", SandboxAccess::kWrite, ""},
      {&full, "/home/jane", SandboxAccess::kReadOnly, "ProtectHome=read-only"},
      {&yes, "/etc/sormel", SandboxAccess::kWrite, ""},
      {&yes, "/usr/share/jane", SandboxAccess::kReadOnly, "ProtectSystem=yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Fresh for each case, so a setting left from the case before cannot pass for this one's; it
    // must stay empty where nothing restricts the path.
    std::string setting;
    EXPECT_EQ(AccessUnder(*c.unit, c.path, &setting), c.access);
    EXPECT_EQ(setting, c.setting);
  }
}

// hotsync serve --check --unit: the folders the service's user could write
// pass; a folder outside the unit's writable ones, and one its user may not
// write, are each named, with the drop-in that lets the service write the
// first; a drop-in beside the unit that allows it makes the check pass.
TEST_F(ServiceUnitTest, CheckSaysWhatTheServiceCouldNotWrite) {
  const fs::path rw = dir_ / "rw";
  for (const char* folder : {"open", "closed"}) fs::create_directories(rw / folder);
  // Only max is made, not the backup folder below it, so the check also has to answer for a folder
  // that does not exist yet.
  fs::create_directories(dir_ / "out" / "max");
  // Modes are set outright because those of new folders depend on the umask. With these open to
  // everyone, Max's folders can be refused only because of the unit.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(rw, fs::perms::all);
  fs::permissions(rw / "open", fs::perms::all);
  fs::permissions(dir_ / "out", fs::perms::all);
  fs::permissions(dir_ / "out" / "max", fs::perms::all);
  // Mode 755, as the expected message prints it: the owner may write, others may only list and
  // enter.
  fs::permissions(rw / "closed", fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  // Its parents too must let the user nobody through.
  for (fs::path up = dir_.parent_path(); up != up.root_path(); up = up.parent_path()) {
    // A closed parent would keep nobody out of every folder, for reasons that have nothing to do
    // with the unit.
    if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none)
      GTEST_SKIP() << up << " keeps other users out";
  }
  Write(dir_ / "serve.ini", "[serve]\nlisten = 127.0.0.1:14238\nlog = " + (rw / "open").string() +
                                "/serve.jsonl\nstate = " + (rw / "open").string() +
                                "/state.ini\n[user Jane]\nfolder = " + (rw / "open").string() +
                                "\n[user Max]\nfolder = " + (dir_ / "out" / "max").string() +
                                "\nbackup = " + (dir_ / "out" / "max" / "backup").string() +
                                "\n[user Ann]\nfolder = " + (rw / "closed").string() + "\n");
  Write(dir_ / "u.service",
        "[Service]\nUser=nobody\nProtectSystem=strict\nReadWritePaths=" + rw.string() + "\n");

  const Outcome refused =
      Child(dir_, SORMEL_HOTSYNC,
            {"serve", "--check", "serve.ini", "--unit", (dir_ / "u.service").string()})
          .Wait();
  EXPECT_EQ(refused.status, 78) << refused.err;
  const std::string out = (dir_ / "out").string();
  // Run under this user id, the test itself owns the closed folder and may write there, so Ann's
  // line is not expected.
  const bool nobody = geteuid() == 65534;
  // The drop-in names only out/max, since that covers the backup folder below it. Ann's folder is
  // absent because it already lies under the unit's ReadWritePaths; its obstacle is the file mode.
  const std::string expected =
      "hotsync: [user Max]: folder " + out + "/max: the unit does not let the service write in " +
      out + "/max (ProtectSystem=strict)\n" + "hotsync: [user Max]: backup folder " + out +
      "/max/backup: the unit does not let the " + "service write in " + out +
      "/max/backup (ProtectSystem=strict)\n" +
      (nobody ? std::string()
              : "hotsync: [user Ann]: folder " + (rw / "closed").string() +
                    ": the service's user may not write there: nobody may not write in " +
                    (rw / "closed").string() + " (owner " + std::to_string(geteuid()) + ", group " +
                    std::to_string(getegid()) + ", mode 755)\n") +
      "hotsync: (the service as " + (dir_ / "u.service").string() + " has it)\n" +
      "hotsync: a drop-in lets the service write there: systemctl edit "
      "sormel-hotsync.service, and add\n"
      "  [Service]\n"
      "  ReadWritePaths=" +
      out + "/max\n";
  // Compares the whole text, so a complaint about Jane's folder, the log or the state file would
  // fail the test too.
  EXPECT_EQ(refused.err, expected);

  // The drop-in as shown, and Ann's folder given to nobody.
  Write(dir_ / "u.service.d" / "folders.conf", "[Service]\nReadWritePaths=" + out + "/max\n");
  // The drop-in settles only Max's two folders; Ann's needs this change of mode.
  fs::permissions(rw / "closed", fs::perms::all);
  // The arguments are the same as before: the drop-in is found through the u.service.d folder
  // beside the unit.
  const Outcome passed =
      Child(dir_, SORMEL_HOTSYNC,
            {"serve", "--check", "serve.ini", "--unit", (dir_ / "u.service").string()})
          .Wait();
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_NE(passed.out.find("\nunit: " + (dir_ / "u.service").string() + ", " +
                            (dir_ / "u.service.d" / "folders.conf").string() +
                            ": the service (user nobody) may write in every folder above\n"),
            std::string::npos)
      << passed.out;
}

}  // namespace
}  // namespace sormel::test
