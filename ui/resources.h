// The program's resources: the skin's bitmaps, PNG images and icon, embedded at build
// time from ui/skin, and the string table. Looked up by resource number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/window/gdi.h"

enum ResourceKind : int { kResBitmap = 1, kResPng = 2, kResIcon = 3 };

struct ResourceEntry {
    int kind;
    int id;
    int variant;  // icons: the pixel size; 0 otherwise
    const unsigned char* data;
    size_t size;
};

extern const ResourceEntry kResources[];
extern const size_t kResourceCount;

// Resource numbers of the skin and the strings.
enum : int {
    IDD_PELMAR_DIALOG = 102, IDR_MAINFRAME = 128,
    IDB_IDLE = 130, IDB_BACKGROUND = 137, IDB_LOGO = 149, IDB_VOLUME_CHANNEL = 151,
    IDB_PROGRESS_CHANNEL = 160, IDB_PROGRESS_ACTIVE = 161, IDB_PROGRESS_THUMB = 162,
    IDB_VOLUME_ACTIVE = 163, IDB_VOLUME_THUMB = 164, IDB_VOLUME_ICON = 165,
    IDP_STOP = 131, IDP_PAUSE = 132, IDP_PLAY = 133, IDP_CLOSE = 134, IDP_MINI = 135,
    IDP_PLAY_ALT = 139, IDP_CLOSE_ALT = 140, IDP_MINI_ALT = 141, IDP_PAUSE_ALT = 142,
    IDP_STOP_ALT = 143, IDP_OPEN = 144, IDP_OPEN_ALT = 145, IDP_CAPTURE = 156, IDP_CAPTURE_ALT = 157,
    IDP_INFO = 170, IDP_INFO_ALT = 171,  // ours: the information button
    IDS_PRODUCT_NAME = 159, IDS_SNAPSHOT_PREFIX = 166,
};

// The entry, or null when there is none.
const ResourceEntry* FindResourceEntry(int kind, int id, int variant = 0);
// Bitmap id decoded into an opaque surface; false (out emptied) when missing or unreadable.
bool LoadBitmapResource(int id, win::Surface* out);
// Icon id at size pixels.
bool LoadIconResource(int id, int size, win::Surface* out);
// String id as UTF-8; empty when there is none.
std::string LoadStringResource(int id);
