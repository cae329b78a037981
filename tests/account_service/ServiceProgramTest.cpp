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

#include <csignal>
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
                             "--signing-key", "--test-control", "--version", "docs/account-service.md", "Exit codes"})
    EXPECT_TRUE(r.out.contains(option)) << option;
  EXPECT_EQ(RunService({"--port", "1", "-h"}).exitCode, 0);
  EXPECT_TRUE(RunService({"--version"}).out.startsWith("deployer-service 1.0.0.0"));

  const std::pair<QStringList, const char*> usage[] = {
      {{"--frob"}, "unknown option '--frob'"},
      {{"--port"}, "'--port' needs a value"},
      {{"--port", "70000"}, "--port needs a number from 0 to 65535"},
      {{"--cert", "c.pem"}, "--cert and --key go together"}};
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

Started StartAndStop(const QStringList& args, const QProcessEnvironment& env, const std::function<void()>& whileUp) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(BinDir() + "/deployer-service", args);
  Started s;
  EXPECT_TRUE(p.waitForStarted());
  QByteArray out;
  QElapsedTimer timer;
  timer.start();
  while (out.count('\n') < 3 && p.state() == QProcess::Running && timer.elapsed() < 60000) {
    p.waitForReadyRead(100);
    out += p.readAllStandardOutput();
  }
  s.url = QString::fromUtf8(out).section('\n', 0, 0);
  EXPECT_EQ(out.count('\n'), 3) << "the service did not start: " << p.readAllStandardError().constData();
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

}  // namespace
}  // namespace cvtest
