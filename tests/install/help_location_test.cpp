// Where the program looks for its help: in the installed tree's share folder,
// else beside itself as in the build tree.
#include "app/help_window.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class HelpLocationTest : public QObject {
  Q_OBJECT

 private slots:
  void installedTreeUsesTheShareFolder() {
    QTemporaryDir prefix;
    QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
    QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share/huetrim/help")));
    QFile help(prefix.filePath(QStringLiteral("share/huetrim/help/huetrim.html")));
    QVERIFY(help.open(QIODevice::WriteOnly));
    help.close();
    QCOMPARE(huetrim::HelpWindow::HelpFileFor(prefix.filePath(QStringLiteral("bin"))),
             QFileInfo(help.fileName()).canonicalFilePath());
  }

  void buildTreeUsesTheFileBesideTheProgram() {
    QTemporaryDir build;
    QVERIFY(QDir(build.path()).mkpath(QStringLiteral("bin")));
    const QString bin = build.filePath(QStringLiteral("bin"));
    QCOMPARE(huetrim::HelpWindow::HelpFileFor(bin), bin + QStringLiteral("/huetrim.html"));
  }
};

QTEST_GUILESS_MAIN(HelpLocationTest)
#include "help_location_test.moc"
