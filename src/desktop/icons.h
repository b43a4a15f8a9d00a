#pragma once
// The program's own icons ("icons/" of the project), compiled in: "/32x32.png"
// is the default window icon, "/128x128.png" the tray's.
#include "tovel/desktop/assets.h"

const tovel::desktop::AssetTable& tovel_icons();
