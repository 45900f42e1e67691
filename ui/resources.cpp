/*
 * Finds embedded resources in the kResources table, decodes bitmaps and icons into surfaces, and
 * gives the text of a string number.
 */
#include "ui/resources.h"

#include "platform/sys/i18n.h"

const ResourceEntry* FindResourceEntry(int kind, int id, int variant) {
    for (size_t i = 0; i < kResourceCount; i++) {
        const ResourceEntry& e = kResources[i];
        if (e.kind == kind && e.id == id && e.variant == variant) return &e;
    }
    return nullptr;
}

static bool load_surface(const ResourceEntry* e, win::Surface* out) {
    // Emptied first, so that a missing entry or a failed decode cannot leave an earlier picture in
    // out.
    out->release();
    if (!e) return false;
    win::Image img;
    if (!win::decode_image(e->data, e->size, &img)) return false;
    *out = win::surface_from_image(img);
    return out->valid();
}

bool LoadBitmapResource(int id, win::Surface* out) { return load_surface(FindResourceEntry(kResBitmap, id), out); }

bool LoadIconResource(int id, int size, win::Surface* out) {
    // The size must match an entry's variant exactly; no other size is scaled to fit.
    return load_surface(FindResourceEntry(kResIcon, id, size), out);
}

std::string LoadStringResource(int id) {
    switch (id) {
    case IDS_PRODUCT_NAME: return "Pelmar";  // a name, the same in every language
    case IDS_SNAPSHOT_PREFIX: return tr("Snapshot saved: ");
    default: return {};
    }
}
