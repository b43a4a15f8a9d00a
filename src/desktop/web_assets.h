#pragma once
// The built web interface, compiled into the program.
#include "tovel/desktop/assets.h"

const tovel::desktop::AssetTable& tovel_web_assets();
