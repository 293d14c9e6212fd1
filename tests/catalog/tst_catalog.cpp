// SPDX-License-Identifier: MIT
#include "catalog/emoticoncatalog.h"

#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QTest>

using namespace Qt::StringLiterals;

class TestCatalog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void entries_data();
    void entries();
    void fileNamesAreAlreadyInCaseInsensitiveOrder();
    void indexOfFindsEachFileName();
    void indexOfMissesOtherNames();
    void noticeDefaultIsTheThumbUp();
    void cellRects_data();
    void cellRects();
    void addressAndTag_data();
    void addressAndTag();
    void folderAddressRule_data();
    void folderAddressRule();
    void picture_data();
    void picture();
};

void TestCatalog::entries_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("caption");

    const std::array<std::pair<const char16_t *, const char16_t *>, 51> table {{
        {u"Angel", u"Angelo"},
        {u"Bad", u"Contrario"},
        {u"Basket", u"Pallacanestro"},
        {u"BigLaugh", u"Ridere a crepapelle"},
        {u"Blabla", u"Boccaccia"},
        {u"Bleah", u"Bleah"},
        {u"Book", u"Leggere"},
        {u"Cell", u"Lui al cellulare"},
        {u"Clap", u"Applauso"},
        {u"Clean", u"Cotton Fiock"},
        {u"Confusion", u"Allucinato"},
        {u"Cook", u"Cucinare"},
        {u"Cool", u"Favorevole"},
        {u"Couple", u"Innamorati"},
        {u"Cry", u"Piangere"},
        {u"Devil", u"Diavolo"},
        {u"Down", u"Svenimento"},
        {u"Eat", u"Abbuffarsi"},
        {u"Fiew", u"C'\u00e8 mancato poco"},
        {u"Fight", u"Combattimento"},
        {u"Flowers", u"Omaggio Floreale"},
        {u"FPhone", u"Lei al cellulare"},
        {u"Freeze", u"Ghiacciato"},
        {u"Frufoli", u"Orticaria"},
        {u"Gasp", u"Sincope"},
        {u"Gift", u"Regalo"},
        {u"Gymn", u"Ginnastica"},
        {u"Hot", u"Afa"},
        {u"Hypnotic", u"Ipnosi"},
        {u"jingle", u"Gongolarsi"},
        {u"Karate", u"Karate"},
        {u"Kiss", u"Bacio"},
        {u"Laugh", u"Mi fai ridere"},
        {u"Love", u"Innamorato"},
        {u"Marines", u"Soldato"},
        {u"Money", u"Guadagni in vista"},
        {u"Music", u"Ascoltare musica"},
        {u"MyGod", u"Oh mio Dio !"},
        {u"No", u"No"},
        {u"Nurse", u"Infermiera"},
        {u"Sbang", u"Masochista"},
        {u"Sgrunt", u"Acido"},
        {u"Sky", u"Sci"},
        {u"Sleep", u"Dormire"},
        {u"Smoke", u"Fumare"},
        {u"Soccer", u"Calcio"},
        {u"Surgical", u"Chirurgo"},
        {u"Typing", u"Digitare"},
        {u"What", u"Che cosa ?!?"},
        {u"Worried", u"Preoccupato"},
        {u"Yes", u"Si"},
    }};
    QCOMPARE(int(table.size()), EmoticonCatalog::Count);
    for (std::size_t i = 0; i < table.size(); ++i)
        QTest::addRow("%zu", i) << QString::fromUtf16(table[i].first)
                                << QString::fromUtf16(table[i].second);
}

void TestCatalog::entries()
{
    QFETCH(QString, fileName);
    QFETCH(QString, caption);
    const int index = QByteArray(QTest::currentDataTag()).toInt();
    QCOMPARE(EmoticonCatalog::fileName(index), fileName);
    QCOMPARE(EmoticonCatalog::caption(index), caption);
}

void TestCatalog::fileNamesAreAlreadyInCaseInsensitiveOrder()
{
    QStringList names;
    for (int i = 0; i < EmoticonCatalog::Count; ++i)
        names << EmoticonCatalog::fileName(i);
    QStringList sorted = names;
    sorted.sort(Qt::CaseInsensitive);
    QCOMPARE(sorted, names);
}

void TestCatalog::indexOfFindsEachFileName()
{
    for (int i = 0; i < EmoticonCatalog::Count; ++i) {
        const QString name = EmoticonCatalog::fileName(i);
        QCOMPARE(EmoticonCatalog::indexOf(name.toStdU16String()), i);
    }
}

void TestCatalog::indexOfMissesOtherNames()
{
    QCOMPARE(EmoticonCatalog::indexOf(u"Cool"), 12);
    QCOMPARE(EmoticonCatalog::indexOf(u"cool"), -1);
    QCOMPARE(EmoticonCatalog::indexOf(u"Jingle"), -1);
    QCOMPARE(EmoticonCatalog::indexOf(u"Cool.gif"), -1);
    QCOMPARE(EmoticonCatalog::indexOf(u""), -1);
}

// The copy notice shows the sunglasses' thumb up before anything is selected, wherever the
// catalog puts it.
void TestCatalog::noticeDefaultIsTheThumbUp()
{
    QCOMPARE(EmoticonCatalog::fileName(EmoticonCatalog::NoticeDefaultIndex), u"Cool"_s);
    QCOMPARE(EmoticonCatalog::caption(EmoticonCatalog::NoticeDefaultIndex), u"Favorevole"_s);
    QCOMPARE(EmoticonCatalog::picturePath(EmoticonCatalog::NoticeDefaultIndex),
             u":/ForumGif/Cool.gif"_s);
}

void TestCatalog::cellRects_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QRect>("twips");
    QTest::newRow("first") << 0 << QRect(120, 120, 600, 600);
    QTest::newRow("end of first row") << 9 << QRect(6600, 120, 600, 600);
    QTest::newRow("start of second row") << 10 << QRect(120, 840, 600, 600);
    QTest::newRow("middle") << 37 << QRect(5160, 2280, 600, 600);
    QTest::newRow("alone in the sixth row") << 50 << QRect(120, 3720, 600, 600);
}

void TestCatalog::cellRects()
{
    QFETCH(int, index);
    QFETCH(QRect, twips);
    QCOMPARE(EmoticonCatalog::cellRect(index), twips);
}

void TestCatalog::addressAndTag_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("file");
    QTest::newRow("Angel") << 0 << u"Angel.gif"_s;
    QTest::newRow("two capitals kept") << 21 << u"FPhone.gif"_s;
    QTest::newRow("lower case kept") << 29 << u"jingle.gif"_s;
    QTest::newRow("caption equal to the name") << 38 << u"No.gif"_s;
    QTest::newRow("last") << 50 << u"Yes.gif"_s;
}

void TestCatalog::addressAndTag()
{
    QFETCH(int, index);
    QFETCH(QString, file);
    const QString folder = u"https://forum.example.org/ForumGif/"_s;

    const QString address = EmoticonCatalog::gifAddress(folder, EmoticonCatalog::fileName(index));
    QCOMPARE(address, folder + file);
    QCOMPARE(EmoticonCatalog::bbCode(address), u"[img]"_s + folder + file + u"[/img]"_s);
}

// One table of addresses for the program's rule and for the build's check of its default, so
// the two cannot drift apart.
void TestCatalog::folderAddressRule_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("valid");

    QFile table(QStringLiteral(GIF_FOLDER_ADDRESSES));
    QVERIFY2(table.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(table.errorString()));
    const QStringList lines = QString::fromUtf8(table.readAll()).split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const QString verdict = line.section(u' ', 0, 0);
        QVERIFY2(verdict == u"good"_s || verdict == u"bad"_s, qPrintable(line));
        QString address = line.section(u' ', 1);
        address.replace(u"\\n"_s, u"\n"_s).replace(u"\\t"_s, u"\t"_s);
        QTest::addRow("line %d: %s", int(i + 1), qPrintable(line))
            << address << (verdict == u"good"_s);
    }
}

void TestCatalog::folderAddressRule()
{
    QFETCH(QString, address);
    QFETCH(bool, valid);
    QCOMPARE(EmoticonCatalog::isValidGifFolderUrl(address), valid);

    QProcess cmake;
    cmake.start(QStringLiteral(CMAKE_COMMAND),
                {u"-DADDRESS="_s + address, u"-P"_s, QStringLiteral(GIF_FOLDER_URL_SCRIPT)});
    QVERIFY(cmake.waitForFinished());
    QCOMPARE(cmake.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(cmake.readAllStandardError()).trimmed(),
             valid ? u"valid"_s : u"invalid"_s);
}

void TestCatalog::picture_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < EmoticonCatalog::Count; ++i)
        QTest::addRow("%s", qPrintable(EmoticonCatalog::fileName(i))) << i;
}

// The pictures are compiled in under the same names the web folder uses.
void TestCatalog::picture()
{
    QFETCH(int, index);
    const QString path = EmoticonCatalog::picturePath(index);
    QCOMPARE(path, u":/ForumGif/"_s + EmoticonCatalog::fileName(index) + u".gif"_s);

    QImageReader reader(path, "gif");
    QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
    const QSize size = reader.size();
    QVERIFY2(size.width() >= 50 && size.width() <= 100, qPrintable(QString::number(size.width())));
    QVERIFY2(size.height() >= 44 && size.height() <= 90,
             qPrintable(QString::number(size.height())));
    QVERIFY(reader.imageCount() >= 2 && reader.imageCount() <= 32);
    QCOMPARE(reader.loopCount(), -1); // loops forever
}

QTEST_GUILESS_MAIN(TestCatalog)
#include "tst_catalog.moc"
