// The page's files, compiled into the tool (see embed_assets.cmake): the
// page works offline and the tool needs nothing beside it.
#ifndef NUVARI_TOOLS_SERVE_ASSETS_H
#define NUVARI_TOOLS_SERVE_ASSETS_H

#include <cstddef>

struct ServeAsset {
    const char *path; // "/app.js"
    const char *type; // its Content-Type, a text type (UTF-8)
    const unsigned char *data;
    size_t size;
};
extern const ServeAsset ServeAssets[];
extern const size_t ServeAssetCount;

#endif
