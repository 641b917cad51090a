// Reads a field recording (recording.h) as this program's own replay needs
// it, trusting nothing in it: the file may come from any machine, be damaged
// in transit or made by hand. Whatever is wrong is told by line and field
// ("line 12: length: must be from 1 to 4096"), in a message fit for a
// terminal; nothing in a file can make the reader crash or take unbounded
// memory.
//
// A recording may end early: a run cut short (a crash, a pulled cable) leaves
// no ending, and its last line may be only partly written. Such a file reads
// up to the last whole line; Recording::ending stays empty.
//
// Threading: no state; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "recording/recording.h"

namespace quelvar::recording {

struct RecordingError {
  std::string message;
};

using RecordingResult = std::variant<Recording, RecordingError>;

// The recording in text, a whole file's content.
RecordingResult ParseRecording(std::string_view text);

// The recording in the file at path, of at most kMaxRecordingBytes; the
// message of an error starts with the file's name.
RecordingResult LoadRecordingFile(const std::string& path);

}  // namespace quelvar::recording
