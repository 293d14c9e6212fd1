// SPDX-License-Identifier: MIT
#include "catalog/emoticoncatalog.h"

#include "catalog/giffolder.h"

#include <array>

using namespace Qt::StringLiterals;

namespace EmoticonCatalog {
namespace {

struct Entry
{
    const char16_t *fileName;
    const char16_t *caption;
};

// In index order, which is also the case-insensitive order of the file names.
constexpr std::array<Entry, Count> entries {{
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
    {u"Fiew", u"C'è mancato poco"},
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

const Entry &entry(int index)
{
    Q_ASSERT(isValidIndex(index));
    return entries.at(static_cast<std::size_t>(index));
}

} // namespace

bool isValidIndex(int index)
{
    return index >= 0 && index < Count;
}

QString fileName(int index)
{
    return QString::fromUtf16(entry(index).fileName);
}

QString caption(int index)
{
    return QString::fromUtf16(entry(index).caption);
}

QString picturePath(int index)
{
    return u":/ForumGif/"_s + fileName(index) + u".gif"_s;
}

QRect cellRect(int index)
{
    Q_ASSERT(isValidIndex(index));
    return {GridOrigin + (index % Columns) * CellPitch, GridOrigin + (index / Columns) * CellPitch,
            CellSide, CellSide};
}

QString defaultGifFolderUrl()
{
    return QStringLiteral(VELQUIN_GIF_FOLDER_URL);
}

bool isValidGifFolderUrl(const QString &address)
{
    // The rule the build checks its own folder by (cmake/VelquinGifFolder.cmake), written out: it
    // runs once at start-up, where compiling a regular expression would cost more than the match.
    const auto isIn = [](QChar c, QStringView set) { return set.contains(c); };
    const auto isAlphanumeric = [](QChar c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
    };
    const auto isDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };

    QStringView rest(address);
    if (rest.startsWith(u"https://"))
        rest = rest.sliced(8);
    else if (rest.startsWith(u"http://"))
        rest = rest.sliced(7);
    else
        return false;

    // A host name, or an IPv6 address in brackets.
    qsizetype end = 0;
    if (rest.startsWith(u'[')) {
        end = 1;
        while (end < rest.size() && (isIn(rest[end], u"abcdefABCDEF:.") || isDigit(rest[end])))
            ++end;
        if (end == 1 || end == rest.size() || rest[end] != u']')
            return false;
        ++end;
    } else {
        while (end < rest.size() && (isAlphanumeric(rest[end]) || isIn(rest[end], u".-")))
            ++end;
        if (end == 0)
            return false;
    }
    rest = rest.sliced(end);

    // A port.
    if (rest.startsWith(u':')) {
        end = 1;
        while (end < rest.size() && isDigit(rest[end]))
            ++end;
        if (end == 1)
            return false;
        rest = rest.sliced(end);
    }

    // The path: folders of one or more plain characters each, the last ForumGif.
    const QStringView folder = u"ForumGif/";
    if (!rest.startsWith(u'/') || !rest.endsWith(folder) || rest.size() < 1 + folder.size())
        return false;
    const QStringView parents = rest.sliced(1, rest.size() - 1 - folder.size());
    qsizetype nameLength = 0;
    for (const QChar c : parents) {
        if (c == u'/') {
            if (nameLength == 0)
                return false;
            nameLength = 0;
        } else if (isAlphanumeric(c) || isIn(c, u"._~%!$&'()*+,;=:@-")) {
            ++nameLength;
        } else {
            return false;
        }
    }
    return nameLength == 0;
}

QString gifAddress(const QString &folderUrl, const QString &fileName)
{
    return folderUrl + fileName + u".gif"_s;
}

QString bbCode(const QString &gifAddress)
{
    return u"[img]"_s + gifAddress + u"[/img]"_s;
}

} // namespace EmoticonCatalog
