#pragma once
#include <filesystem>

// Seeds of the package reader targets (7z, lzma, lzma2, xml) under root.
void write_sbsar_seeds(const std::filesystem::path& root);
