// SPDX-License-Identifier: MIT
#include "catalog/emoticoncatalog.h"

#include "catalog/giffolder.h"

#include <QRegularExpression>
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
    // Anchored at both ends: a plain "$" would also let a final line break through.
    static const QRegularExpression rule(QRegularExpression::anchoredPattern(
        uR"(https?://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]+)?/([A-Za-z0-9._~%!$&'()*+,;=:@-]+/)*ForumGif/)"_s));
    return rule.match(address).hasMatch();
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
