// deployer-service as a user starts it: its help, its usage errors, and --demo, which writes
// only into a folder of its own or a demo folder and leaves nothing behind.
#include "ServiceFixture.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <QUrl>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <sys/stat.h>
#include <functional>

namespace cvtest {
namespace {

struct ServiceRun {
  int exitCode = -1;
  QString out, err;
};

ServiceRun RunService(const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(BinDir() + "/deployer-service", args);
  ServiceRun r;
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
    ADD_FAILURE() << "deployer-service did not end: " << qPrintable(args.join(' '));
    return r;
  }
  r.exitCode = p.exitCode();
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

TEST(ServiceProgram, HelpDocumentsEveryOption) {
  const ServiceRun r = RunService({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  for (const char* option : {"--host", "--port", "--content", "--accounts", "--demo", "--cert", "--key",
                             "--test-control", "--accel-redirect", "--signing-key", "--version", "docs/account-service.md", "Exit codes"})
    EXPECT_TRUE(r.out.contains(option)) << option;
  EXPECT_EQ(RunService({"--port", "1", "-h"}).exitCode, 0);
  EXPECT_TRUE(RunService({"--version"}).out.startsWith("deployer-service 1.0.0.0"));

  const std::pair<QStringList, const char*> usage[] = {
      {{"--frob"}, "unknown option '--frob'"},
      {{"--port"}, "'--port' needs a value"},
      {{"--port", "70000"}, "--port needs a number from 0 to 65535"},
      {{"--cert", "c.pem"}, "--cert and --key go together"},
      {{"--accel-redirect", "protected"}, "--accel-redirect needs a location"}};
  for (const auto& [args, says] : usage) {
    const ServiceRun bad = RunService(args);
    EXPECT_EQ(bad.exitCode, 2) << says;
    EXPECT_TRUE(bad.err.contains(says)) << qPrintable(bad.err);
  }
}

// A folder that holds someone's catalogue is never replaced by the demo's.
TEST(ServiceProgram, DemoRefusesAFolderThatIsNotADemoFolder) {
  const QString folder = MakeTempFolder("own-catalogue");
  WriteFile((folder + "/accounts.json").toStdString(), "{\"accounts\": []}\n");
  WriteFile((folder + "/files/keep.bin").toStdString(), "mine");
  const ServiceRun r = RunService({"--demo", "--accounts", folder});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.contains("not a demo folder")) << qPrintable(r.err);
  EXPECT_EQ(ReadFile((folder + "/accounts.json").toStdString()), "{\"accounts\": []}\n");
  EXPECT_EQ(ReadFile((folder + "/files/keep.bin").toStdString()), "mine");
  EXPECT_FALSE(QFile::exists(folder + "/catalogue.json"));
  // A plain file in the folder's place is refused as well.
  EXPECT_EQ(RunService({"--demo", "--accounts", folder + "/accounts.json"}).exitCode, 1);
}

// A signing key named on the command line must load: a missing file or another kind of key
// stops the start rather than serving lists no client accepts.
TEST(ServiceProgram, ASigningKeyThatDoesNotLoadStopsTheStart) {
  const QString folder = MakeTempFolder("signing");
  WriteFile((folder + "/rsa.pem").toStdString(),
            "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n");
  for (const QString& key : {folder + "/none.pem", folder + "/rsa.pem"}) {
    const ServiceRun r = RunService({"--demo", "--signing-key", key});
    EXPECT_EQ(r.exitCode, 1) << qPrintable(key);
    EXPECT_TRUE(r.err.contains("signing key")) << qPrintable(r.err);
  }
}

// Started in the background, read until the account lines, then stopped with a signal.
struct Started {
  QString url;
  QString err;
  int exitCode = -1;
};

// Starts the service and waits for the three lines it prints once it listens; its URL.
QString StartService(QProcess& p, const QStringList& args, const QProcessEnvironment& env) {
  p.setProcessEnvironment(env);
  p.start(BinDir() + "/deployer-service", args);
  EXPECT_TRUE(p.waitForStarted());
  QByteArray out;
  QElapsedTimer timer;
  timer.start();
  while (out.count('\n') < 3 && p.state() == QProcess::Running && timer.elapsed() < 60000) {
    p.waitForReadyRead(100);
    out += p.readAllStandardOutput();
  }
  EXPECT_EQ(out.count('\n'), 3) << "the service did not start: " << p.readAllStandardError().constData();
  return QString::fromUtf8(out).section('\n', 0, 0);
}

Started StartAndStop(const QStringList& args, const QProcessEnvironment& env, const std::function<void()>& whileUp) {
  QProcess p;
  Started s;
  s.url = StartService(p, args, env);
  if (whileUp) whileUp();
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  EXPECT_TRUE(p.waitForFinished(30000)) << "SIGTERM did not stop the service";
  s.exitCode = p.exitCode();
  s.err = QString::fromUtf8(p.readAllStandardError());
  return s;
}

// Without --accounts each demo has a folder of its own under $TMPDIR, gone when it stops; with
// a new folder, or again with that demo folder, the catalogue is made or kept there.
TEST(ServiceProgram, DemoKeepsToItsOwnFolder) {
  const QString tmp = MakeTempFolder("service-tmp");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TMPDIR", tmp);
  QStringList whileRunning;
  const Started first = StartAndStop({"--demo"}, env, [&] {
    whileRunning = QDir(tmp).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // A second demo at the same time gets a folder of its own.
    StartAndStop({"--demo"}, env, [&] { EXPECT_EQ(QDir(tmp).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2); });
  });
  EXPECT_TRUE(first.url.startsWith("http://127.0.0.1:")) << qPrintable(first.err);
  ASSERT_EQ(whileRunning.size(), 1);
  EXPECT_TRUE(whileRunning[0].startsWith("deployer-service-demo-"));
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_TRUE(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());

  const QString folder = MakeTempFolder("demo-here") + "/service";
  for (int run = 0; run < 2; ++run) {
    const Started s = StartAndStop({"--demo", "--accounts", folder}, env, {});
    EXPECT_TRUE(s.url.startsWith("http://")) << qPrintable(s.err);
    EXPECT_TRUE(QFile::exists(folder + "/catalogue.json"));
    EXPECT_TRUE(QFile::exists(folder + "/demo-stamp.json"));
  }
}

// A signal that arrives while the service is still starting stops it all the same, and its own
// demo folder goes with it.
TEST(ServiceProgram, SignalWhileStartingStopsIt) {
  const QString tmp = MakeTempFolder("service-tmp-early");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TMPDIR", tmp);
  for (int delayMs : {0, 5, 20, 60}) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(BinDir() + "/deployer-service", {"--demo"});
    ASSERT_TRUE(p.waitForStarted());
    QThread::msleep(static_cast<unsigned long>(delayMs));
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    EXPECT_TRUE(p.waitForFinished(30000)) << "lost SIGTERM after " << delayMs << " ms";
  }
}

// An operator's service: init makes the folders, account add takes the password from stdin
// (never from the command line), and the service then serves that account.
TEST(ServiceProgram, InitAndAccountsForAnOperator) {
  const QString root = MakeTempFolder("operator") + "/service";
  ASSERT_EQ(RunService({"init", root}).exitCode, 0);
  EXPECT_TRUE(QFile::exists(root + "/accounts/catalogue.json"));
  EXPECT_TRUE(QDir(root + "/content").exists());
  auto account = [&](const QStringList& args, const QByteArray& input) {
    QProcess p;
    p.start(BinDir() + "/deployer-service", args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardError()));
  };
  EXPECT_EQ(account({"account", "add", root, "op@example.org", "100", "1001:2"}, "harbour pilot\n").first, 0);
  EXPECT_NE(account({"account", "add", root, "op@example.org"}, "again\n").first, 0);  // there already
  EXPECT_NE(account({"account", "add", root, "new@example.org"}, "").first, 0);       // no password
  EXPECT_EQ(account({"account", "add", root, "gone@example.org"}, "x\n").first, 0);
  EXPECT_EQ(account({"account", "remove", root, "gone@example.org"}, "").first, 0);
  EXPECT_EQ(account({"account", "products", root, "op@example.org", "100:1"}, "").first, 0);
  const std::string accounts = ReadFile((root + "/accounts/accounts.json").toStdString());
  EXPECT_EQ(accounts.find("harbour pilot"), std::string::npos);
  EXPECT_EQ(accounts.find("gone@"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/accounts/accounts.json").toUtf8().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  cvservice::TCatalogue catalogue;
  std::string error;
  ASSERT_TRUE(catalogue.Load((root + "/accounts").toStdString(), error)) << error;
  ASSERT_EQ(catalogue.Accounts().size(), 1u);
  EXPECT_EQ(catalogue.Accounts()[0].products.size(), 1u);
  EXPECT_EQ(catalogue.SignInPassword("op@example.org", "harbour pilot", false).error, 0);
}

// An Ed25519 key pair of the test's own, as an operator makes the vendor's (docs/packaging.md).
QString MakeSigningKey(const QString& folder) {
  const QString key = folder + "/vendor-key.pem";
  QProcess openssl;
  openssl.start("openssl", {"genpkey", "-algorithm", "ED25519", "-out", key});
  EXPECT_TRUE(openssl.waitForFinished(30000) && openssl.exitCode() == 0) << "openssl genpkey failed";
  return key;
}

struct stat StatOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.toUtf8().constData(), &st), 0) << qPrintable(path);
  return st;
}

// Root runs init and account in the folder of a service that runs as a user of its own (the
// packaged unit's): what they write belongs to that user, else the service could not read
// its accounts after the operator's change. The key is copied only when it is one.
TEST(ServiceProgram, OperatorCommandsWriteAsTheFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const QString dir = MakeTempFolder("service-owner");
  const QString root = dir + "/service";
  const uid_t uid = 61999;
  const gid_t gid = 61998;
  ASSERT_TRUE(QDir().mkpath(root));
  ASSERT_EQ(::chown(root.toUtf8().constData(), uid, gid), 0);
  WriteFile((dir + "/not-a-key.pem").toStdString(), "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n");
  const ServiceRun notKey = RunService({"init", root, "--signing-key", dir + "/not-a-key.pem"});
  EXPECT_EQ(notKey.exitCode, 1);
  EXPECT_TRUE(QDir(root).isEmpty()) << "init wrote before the key was checked";

  const QString key = MakeSigningKey(dir);
  const ServiceRun init = RunService({"init", root, "--signing-key", key});
  ASSERT_EQ(init.exitCode, 0) << qPrintable(init.err);
  QProcess add;
  add.start(BinDir() + "/deployer-service", {"account", "add", root, "op@example.org", "100"});
  add.write("harbour pilot\n");
  add.closeWriteChannel();
  ASSERT_TRUE(add.waitForFinished(60000));
  ASSERT_EQ(add.exitCode(), 0) << add.readAllStandardError().constData();

  const std::pair<const char*, mode_t> made[] = {{"content", 0700},
                                                 {"accounts", 0700},
                                                 {"accounts/files", 0700},
                                                 {"accounts/catalogue.json", 0600},
                                                 {"accounts/accounts.json", 0600},
                                                 {"signing-key.pem", 0600}};
  for (const auto& [name, mode] : made) {
    const struct stat st = StatOf(root + "/" + name);
    EXPECT_EQ(st.st_uid, uid) << name;
    EXPECT_EQ(st.st_gid, gid) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
  EXPECT_EQ(ReadFile((root + "/signing-key.pem").toStdString()), ReadFile(key.toStdString()));

  // A folder of root's keeps root's files.
  const QString own = dir + "/own";
  ASSERT_EQ(RunService({"init", own}).exitCode, 0);
  EXPECT_EQ(StatOf(own + "/accounts/accounts.json").st_uid, 0u);
  EXPECT_FALSE(QFile::exists(own + "/signing-key.pem"));
  EXPECT_EQ(RunService({"init", own, "--signing-key"}).exitCode, 2);
}

// The packaged service before its operator has set it up: it says what to run and waits, and
// goes on by itself once the accounts and the signing key are there.
TEST(ServiceProgram, WaitsForItsFolderAndSaysWhatToDo) {
  const QString dir = MakeTempFolder("service-wait");
  const QString root = dir + "/service";
  QProcess p;
  p.start(BinDir() + "/deployer-service", {"--port", "0", "--accounts", root + "/accounts", "--signing-key",
                                           root + "/signing-key.pem", "--wait"});
  ASSERT_TRUE(p.waitForStarted());
  struct TStop {
    QProcess& p;
    ~TStop() {
      p.kill();
      p.waitForFinished();
    }
  } stop{p};
  QString err;
  QElapsedTimer timer;
  timer.start();
  while (!err.contains("systemctl restart") && timer.elapsed() < 20000) {
    p.waitForReadyRead(100);
    err += QString::fromUtf8(p.readAllStandardError());
  }
  for (const QString& says : {root + "/accounts/accounts.json", root + "/signing-key.pem",
                              "deployer-service init " + root + " --signing-key", "account add " + root})
    EXPECT_TRUE(err.contains(says)) << qPrintable(says) << "\n" << qPrintable(err);
  EXPECT_TRUE(p.readAllStandardOutput().isEmpty()) << "it listened before it had its folder";

  ASSERT_EQ(RunService({"init", root, "--signing-key", MakeSigningKey(dir)}).exitCode, 0);
  QByteArray out;
  timer.restart();
  while (!out.contains('\n') && p.state() == QProcess::Running && timer.elapsed() < 20000) {
    p.waitForReadyRead(100);
    out += p.readAllStandardOutput();
  }
  EXPECT_TRUE(out.startsWith("http://127.0.0.1:")) << out.constData() << p.readAllStandardError().constData();
}

// Plain http beyond this computer only when asked for, with a warning.
TEST(ServiceProgram, PlainHttpBeyondTheLoopbackOnlyWhenAsked) {
  const ServiceRun refused = RunService({"--host", "0.0.0.0", "--port", "0"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_TRUE(refused.err.contains("--insecure-http")) << qPrintable(refused.err);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TMPDIR", MakeTempFolder("insecure"));
  const Started s = StartAndStop({"--host", "0.0.0.0", "--insecure-http", "--demo"}, env, {});
  EXPECT_TRUE(s.url.startsWith("http://0.0.0.0:")) << qPrintable(s.err);
  EXPECT_TRUE(s.err.contains("warning: plain http")) << qPrintable(s.err);
}

// A link planted in the demo's folder never redirects a write, and what it writes is 0600.
TEST(ServiceProgram, DemoWritesFollowNoLinks) {
  const QString dir = MakeTempFolder("planted");
  const QString folder = dir + "/demo";
  const std::string victim = (dir + "/victim.txt").toStdString();
  WriteFile(victim, "untouched");
  QDir().mkpath(folder);
  WriteFile((folder + "/demo-stamp.json").toStdString(), "{}\n");
  for (const char* name : {"accounts.json.tmp", "catalogue.json.tmp", "demo-stamp.json.tmp"})
    std::filesystem::create_symlink(victim, (folder + "/" + name).toStdString());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const Started s = StartAndStop({"--demo", "--accounts", folder}, env, {});
  EXPECT_TRUE(s.url.startsWith("http://")) << qPrintable(s.err);
  EXPECT_EQ(ReadFile(victim), "untouched");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.toStdString())) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << entry.path();
  }
}

// A request's (decoded) path cannot write a line of its own into the service's log.
TEST(ServiceProgram, ARequestCannotForgeALogLine) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TMPDIR", MakeTempFolder("service-log"));
  QProcess p;
  const QUrl url(StartService(p, {"--demo"}, env));
  ASSERT_TRUE(url.isValid() && url.port() > 0) << qPrintable(url.toString());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(url.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /files/a%0AGET%20/forged%20200 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(30000));
  const QString log = QString::fromUtf8(p.readAllStandardError());
  EXPECT_TRUE(log.contains("GET /files/a?GET /forged 200 404")) << qPrintable(log);
  for (const QString& line : log.split('\n')) EXPECT_FALSE(line.startsWith("GET /forged")) << qPrintable(log);
}

}  // namespace
}  // namespace cvtest
