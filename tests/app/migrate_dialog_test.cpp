// The migrate dialog, opened from the real window (offscreen) on the sample database written by
// tavrinth-cli make-samples: the checked tables go into an SQLite file and are verified row by
// row; a table that exists in the file stops the run before anything is written unless "Replace
// existing tables" is checked; with nothing checked the selected table goes, an encrypted one
// after its password was asked; the last target is remembered without its password.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <sqlite3.h>

#include <fstream>
#include <functional>

#include "main_window.h"
#include "migrate_dialog.h"
#include "window_test_support.h"

using namespace tavrinth;

namespace {

// The window with its error box caught and the migrate dialog shown without a modal loop of its
// own: `onDialog` works it while it is on the screen.
class Window : public test::ErrorCatchingWindow {
public:
    int dialogs = 0;
    std::function<void(TMigrateDialog&)> onDialog;

protected:
    int RunDialog(QDialog* dialog) override {
        auto* migrate = qobject_cast<TMigrateDialog*>(dialog);
        if (!migrate) return TfmMain::RunDialog(dialog);
        ++dialogs;
        migrate->show();
        if (QTest::qWaitForWindowExposed(migrate) && onDialog) onDialog(*migrate);
        return migrate->result();
    }
};

QSettings settings() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Kelvora", "Tavrinth"); }

// The first column of the first row of a query on an SQLite file; -1 when the query fails.
long long sqliteNumber(const QString& file, const char* sql) {
    sqlite3* db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
            const int step = sqlite3_step(st);
            if (step == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
            else if (step == SQLITE_DONE) n = 0;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

}  // namespace

class MigrateDialogTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // The window on the Trade alias, `checked` tables checked.
    static void showTrade(Window& w, const QStringList& checked) {
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QVERIFY(!w.btMigrate->isEnabled());  // no tables listed yet
        w.lbAlias->lineEdit()->clear();
        QTest::keyClicks(w.lbAlias->lineEdit(), "Trade");
        QTRY_VERIFY(w.ListBox->count() > 0);
        QVERIFY(w.btMigrate->isEnabled());
        for (const QString& name : checked) {
            const QList<QListWidgetItem*> items = w.ListBox->findItems(name, Qt::MatchFixedString);
            QCOMPARE(items.size(), 1);
            items[0]->setCheckState(Qt::Checked);
        }
    }

    // Migrate pressed; the run waited for.
    static void run(TMigrateDialog& d) {
        QVERIFY(d.MigrateButton->isEnabled());
        QTest::mouseClick(d.MigrateButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!d.Running(), 60000);
        QCOMPARE(d.CancelButton->text(), QString("Close"));
        QVERIFY(d.OptionsBox->isEnabled() && d.MigrateButton->isEnabled());
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const QString samples = dir_.filePath("samples");
        QProcess cli;
        cli.start(TAVRINTH_CLI, {"make-samples", samples});
        QVERIFY(cli.waitForFinished(60000));
        QCOMPARE(cli.exitCode(), 0);
        const QString aliases = dir_.filePath("aliases.conf");
        std::ofstream(aliases.toStdString()) << "[Aliases]\nTrade=" << samples.toStdString() << "\n";
        qputenv("TAVRINTH_ALIASES", aliases.toLocal8Bit());
    }

    void checkedTablesIntoSqliteVerified() {
        const QString file = dir_.filePath("trade.sqlite");
        Window w;
        showTrade(w, {"CUSTOMER", "STOCK"});
        w.onDialog = [&](TMigrateDialog& d) {
            QCOMPARE(d.Tables().size(), std::size_t(2));
            QVERIFY(QString::fromStdString(d.Tables()[0]).endsWith("/CUSTOMER.DB"));
            QVERIFY(QString::fromStdString(d.Tables()[1]).endsWith("/STOCK.DBF"));
            QVERIFY(d.rbSqlite->isChecked() && d.cbVerify->isChecked() && !d.cbReplace->isChecked());
            QCOMPARE(d.cbCodePage->currentIndex(), 0);  // each table's own
            QVERIFY(!d.MigrateButton->isEnabled());     // no file chosen yet
            // Schema only and data only exclude each other.
            d.cbSchemaOnly->setChecked(true);
            d.cbDataOnly->setChecked(true);
            QVERIFY(!d.cbSchemaOnly->isChecked());
            d.cbDataOnly->setChecked(false);
            d.SqlitePath->setText(file);
            run(d);
            const QString summary = d.Summary->toPlainText();
            QVERIFY2(summary.contains("CUSTOMER.DB -> CUSTOMER: 8 rows\nverified: 8 rows, 0 differences\n"), qPrintable(summary));
            QVERIFY2(summary.contains("STOCK.DBF -> STOCK: 6 rows\nverified: 6 rows, 0 differences\n"), qPrintable(summary));
            QVERIFY2(summary.endsWith("2 of 2 tables migrated, 14 rows\n"), qPrintable(summary));
            QCOMPARE(d.StatusLabel->text(), QString("2 of 2 tables migrated."));
            QCOMPARE(d.Progress->value(), d.Progress->maximum());
            QTest::mouseClick(d.CancelButton, Qt::LeftButton);
            QVERIFY(d.isHidden());
        };
        QTest::mouseClick(w.btMigrate, Qt::LeftButton);
        QCOMPARE(w.dialogs, 1);
        QVERIFY2(w.errors.isEmpty(), qPrintable(w.errors.join('|')));
        QCOMPARE(sqliteNumber(file, "SELECT count(*) FROM \"CUSTOMER\""), 8LL);
        QCOMPARE(sqliteNumber(file, "SELECT count(*) FROM \"STOCK\""), 6LL);
        QCOMPARE(settings().value("Migrate/SQLiteFile").toString(), file);
    }

    void existingTableWithoutReplaceWritesNothing() {
        const QString file = dir_.filePath("existing.sqlite");
        QCOMPARE(sqliteNumber(file, "CREATE TABLE \"STOCK\" (x INTEGER)"), 0LL);
        QCOMPARE(sqliteNumber(file, "INSERT INTO \"STOCK\" VALUES (42)"), 0LL);
        Window w;
        showTrade(w, {"CUSTOMER", "STOCK"});
        w.onDialog = [&](TMigrateDialog& d) {
            QCOMPARE(d.SqlitePath->text(), dir_.filePath("trade.sqlite"));  // the last target
            d.SqlitePath->setText(file);
            run(d);
            QCOMPARE(d.StatusLabel->text(), QString("Nothing was migrated."));
            const QString summary = d.Summary->toPlainText();
            QVERIFY2(summary.contains("STOCK (from ") && summary.contains("STOCK.DBF) exists; \"Replace existing tables\" drops"),
                     qPrintable(summary));
            QCOMPARE(sqliteNumber(file, "SELECT count(*) FROM sqlite_master WHERE name = 'CUSTOMER'"), 0LL);
            QCOMPARE(sqliteNumber(file, "SELECT x FROM \"STOCK\""), 42LL);
            // With "Replace existing tables" it goes.
            d.cbReplace->setChecked(true);
            run(d);
            QVERIFY2(d.Summary->toPlainText().endsWith("2 of 2 tables migrated, 14 rows\n"), qPrintable(d.Summary->toPlainText()));
            QCOMPARE(sqliteNumber(file, "SELECT count(*) FROM \"STOCK\""), 6LL);
        };
        QTest::mouseClick(w.btMigrate, Qt::LeftButton);
        QCOMPARE(w.dialogs, 1);
        QVERIFY2(w.errors.isEmpty(), qPrintable(w.errors.join('|')));
    }

    void selectedEncryptedTableAndPostgresRememberedWithoutPassword() {
        const QString file = dir_.filePath("salaries.sqlite");
        Window w;
        showTrade(w, {});
        // Nothing checked: the selected table; it is encrypted and its password is asked first.
        const QList<QListWidgetItem*> salaries = w.ListBox->findItems("SALARIES", Qt::MatchFixedString);
        QCOMPARE(salaries.size(), 1);
        w.ListBox->setCurrentItem(salaries[0]);
        int prompts = 0;
        QTimer answer;
        connect(&answer, &QTimer::timeout, [&] {
            if (auto* prompt = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
                ++prompts;
                prompt->setTextValue("tavrinth");
                prompt->accept();
            }
        });
        answer.start(20);
        w.onDialog = [&](TMigrateDialog& d) {
            QCOMPARE(d.Tables().size(), std::size_t(1));
            QCOMPARE(d.TablesLabel->text(), QString("Table: SALARIES.DB"));
            d.SqlitePath->setText(file);
            run(d);
            QVERIFY2(d.Summary->toPlainText().endsWith("1 of 1 tables migrated, 3 rows\n"), qPrintable(d.Summary->toPlainText()));
            // PostgreSQL that cannot be reached: the error shows; the connection is remembered
            // without its password.
            d.rbPostgres->setChecked(true);
            QVERIFY(!d.SqlitePath->isEnabled() && !d.MigrateButton->isEnabled());
            d.PostgresConnection->setText("host=" + dir_.filePath("nowhere") + " dbname=trade password='se cret' user=me");
            run(d);
            QCOMPARE(d.StatusLabel->text(), QString("Nothing was migrated."));
            QVERIFY(!d.Summary->toPlainText().isEmpty());
        };
        QTest::mouseClick(w.btMigrate, Qt::LeftButton);
        answer.stop();
        QCOMPARE(prompts, 1);
        QCOMPARE(w.dialogs, 1);
        QVERIFY2(w.errors.isEmpty(), qPrintable(w.errors.join('|')));
        QCOMPARE(sqliteNumber(file, "SELECT count(*) FROM \"SALARIES\""), 3LL);
        QSettings s = settings();
        QCOMPARE(s.value("Migrate/Target").toString(), QString("PostgreSQL"));
        QCOMPARE(s.value("Migrate/PostgreSQL").toString(), "host=" + dir_.filePath("nowhere") + " dbname=trade user=me");
        QCOMPARE(TMigrateDialog::WithoutPassword("postgresql://me:secret@db.example/trade?sslmode=require&password=x"),
                 QString("postgresql://me@db.example/trade?sslmode=require"));
    }
};

int main(int argc, char** argv) { return tavrinth::test::runWindowTests<MigrateDialogTest>(argc, argv); }

#include "migrate_dialog_test.moc"
