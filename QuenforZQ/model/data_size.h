// Sizes as a person reads them, the same in the window, on the command line
// and in the import tool's messages.
#pragma once

#include <QString>
#include <cstdint>

// Bytes below a kilobyte, else kB, MB or GB (of 1024) with one decimal in
// the user's locale: never "0" for something that is not empty.
QString data_size_text(std::uint64_t bytes);
