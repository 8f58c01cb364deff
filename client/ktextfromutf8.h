#pragma once

#include <QString>

// QString::fromUtf8 for the text of entries, faster on what names and paths mostly are: ASCII
// is widened, valid two- and three-byte sequences are decoded, and anything else (four-byte
// sequences, invalid bytes, a byte order mark, noncharacters) is left to QString::fromUtf8
// for the whole text, so the result is always what it would give.
QString textFromUtf8(const char* data, int size);
// The same with blocks of ASCII and two-byte sequences decoded 16 bytes at a time, or not;
// true only where kTwoByteBlocksAvailable().
QString textFromUtf8(const char* data, int size, bool twoByteBlocks);
bool kTwoByteBlocksAvailable();
