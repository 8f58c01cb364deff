#pragma once

#include <QString>

// QString::fromUtf8 for the text of entries, faster on what names and paths are: ASCII and
// valid two- and three-byte sequences are decoded 16 bytes at a time, and anything else
// (four-byte sequences, invalid bytes, a byte order mark, noncharacters) is left to
// QString::fromUtf8 for the whole text, so the result is always what it would give. readable
// (at least size) is how many bytes may be read from data: a text inside a larger buffer is
// read a little past its end, one near the end of its buffer is copied first.
QString textFromUtf8(const char* data, int size, int readable);
