// SPDX-License-Identifier: MIT
#pragma once

#include "catalog/emoticontable.h"
#include "catalog/gridgeometry.h"

#include <QRect>
#include <QString>
#include <string_view>

// The fixed set of emoticons offered by the picker (listed in src/catalog/emoticons.txt), their
// places in its grid and the two texts derived from an entry. Indices run from 0 to Count - 1.
namespace EmoticonCatalog {

// Index of the entry with this file name (case significant), or -1.
constexpr int indexOf(std::u16string_view fileName)
{
    for (int i = 0; i < Count; ++i) {
        if (fileName == Table::entries.at(static_cast<std::size_t>(i)).fileName)
            return i;
    }
    return -1;
}

// Entry whose picture the copy notice shows before anything is selected, by name so that an
// entry added before it cannot move it.
inline constexpr int NoticeDefaultIndex = indexOf(u"Cool");
static_assert(NoticeDefaultIndex >= 0, "the copy notice's picture names no emoticon");

bool isValidIndex(int index);

// Base name of the GIF in the web folder; its case is significant.
QString fileName(int index);
// Italian caption: the cell's tooltip and the text under the preview.
QString caption(int index);
// Qt resource path of the entry's GIF, compiled into the program.
QString picturePath(int index);
// Rectangle of the entry's cell in the picker's client area, in twips.
QRect cellRect(int index);

// The address of the web folder that holds the GIFs when none is chosen at run time; fixed by
// the build.
QString defaultGifFolderUrl();
// Whether an address can be the GIF folder: an absolute http:// or https:// address of plain URL
// characters ending in "ForumGif/". The build checks its default against the same rule.
bool isValidGifFolderUrl(const QString &address);
// Folder address, file name and ".gif", joined as they are.
QString gifAddress(const QString &folderUrl, const QString &fileName);
// "[img]" + address + "[/img]", on one line.
QString bbCode(const QString &gifAddress);

} // namespace EmoticonCatalog
