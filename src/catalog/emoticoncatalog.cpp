// SPDX-License-Identifier: MIT
#include "catalog/emoticoncatalog.h"

#include "catalog/giffolder.h"

using namespace Qt::StringLiterals;

namespace EmoticonCatalog {
namespace {

const Table::Entry &entry(int index)
{
    Q_ASSERT(isValidIndex(index));
    return Table::entries.at(static_cast<std::size_t>(index));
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
