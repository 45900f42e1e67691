// Snapshots of the picture on screen: the capture command, the snapshot folder
// (<pictures folder>/Pelmar), the file named after the local time, and the encoding of
// a picture buffer of the shared player state by the snapshot writer. This is the side
// that reads the player's variables and posts NOTIFY_SNAPSHOT_SAVED; the writer below
// it only turns planes into a file.
//
// Threads: SetupSnapshotDir and OnCapture run on the window thread. EncodeSnapshot
// runs on the window thread while paused and on the presentation thread for a
// request raised while playing; the playback state keeps those two apart, and the
// snapshot path is copied under a lock, so a capture pressed while a request is being
// served never tears the name the encoder uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sys/sys.h"
#include "snapshot/snapshot.h"

constexpr size_t kSnapshotPathChars = 1024;  // g_szSnapshotPath, terminator included

// Path of the next snapshot file (UTF-8). Written only through set_snapshot_path and
// read through snapshot_path, which hold the path lock for the copy.
extern char g_szSnapshotPath[kSnapshotPathChars];
// False (path unchanged) when path is null or does not fit.
bool set_snapshot_path(const char* path);
std::string snapshot_path();

// Sets m_strSnapshotDir to <pictures folder>/Pelmar without creating anything: the
// folder is made by the first capture (OnCapture), so a session without snapshots
// leaves no trace. Never the executable's folder, which an installed program cannot
// write. 1 when a folder was chosen; 0 (empty text) when no home folder is known.
// Called once at start-up with the dialog's m_strSnapshotDir.
int SetupSnapshotDir(std::string& m_strSnapshotDir);
// The same with the pictures folder given (no trailing '/'); for tests.
int setup_snapshot_dir_in(const std::string& pictures_dir, std::string& snapshot_dir);

// Creates the snapshot folder with its parents when missing. True when it is a folder
// that can be written now; otherwise false and, when why is given, a one-line
// explanation for the user, for example "Cannot save snapshots in /x/Pelmar: permission
// denied".
bool ensure_snapshot_dir(const std::string& dir, std::string* why);

// "/%4d%02d%02d_%02d%02d%02d_%03d.jpg" of the given local time, for example
// "/20130113_142501_007.jpg"; the leading separator joins it to the folder.
std::string snapshot_file_name(const sys::LocalTime& t);

// The dialog members the capture command reads and writes; the dialog builds it
// from its own members: OnCapture({m_strSnapshotDir, m_strLastSnapshot, m_bActive, m_bPaused}).
struct CaptureMembers {
    const std::string& m_strSnapshotDir;  // from SetupSnapshotDir
    std::wstring& m_strLastSnapshot;      // receives the full path of the snapshot
    bool m_bActive;                       // a recording is playing
    bool m_bPaused;                       // playback is paused (g_pHeldPicture holds the picture)
};

enum class CaptureResult {
    kIgnored,          // no recording active or paused, or the path does not fit
    kRequested,        // playing: the next picture shown is saved
    kSaved,            // paused: the held picture was saved, NOTIFY_SNAPSHOT_SAVED posted
    kNotSaved,         // paused: no held picture, or the encoding failed
    kFolderUnwritable, // the snapshot folder cannot be created or written; see why
};

// The capture command (window thread). Nothing unless active or paused. Creates the
// snapshot folder when missing (kFolderUnwritable, with the reason in why, when that
// fails: nothing else happens, so the window can tell the user). Names the file
// after the local time in m_strSnapshotDir, stores the path in m_strLastSnapshot and
// the snapshot path, sets g_nJpegQuality to 100; then, while paused, encodes
// g_pHeldPicture at once and posts NOTIFY_SNAPSHOT_SAVED when that succeeded, and
// otherwise raises g_bSnapshotRequest for the display path. A full path that does not
// fit the snapshot path's 1024 bytes does nothing at all.
CaptureResult OnCapture(const CaptureMembers& dialog, std::string* why = nullptr);

// The colour of the picture the display path shows (and holds when paused); read by
// EncodeSnapshot. Any thread.
void set_snapshot_colour(const SnapshotColour& colour);
SnapshotColour snapshot_colour();

// Writes the picture in buffer (the picture buffer layout, g_nPictureWidth x
// g_nPictureHeight, inside a buffer of kDisplayBufferBytes) to the snapshot path.
// 1 when the whole file was written; 0 for a null buffer, a size that is not
// positive or too large, a file that cannot be created, or a libjpeg error (a failed
// write included): then no partial file is left behind and the player runs on.
int EncodeSnapshot(const uint8_t* buffer, int quality);

// Where the picture on screen comes from, written into every snapshot: an EXIF block
// with the recording time as DateTimeOriginal, and a comment "Recording: NAME; position:
// 0:00:06.640; recorded: 2023-11-14 22:13:26.640; source SHA-256: HEX" (the position
// once the recording's start is known, the fingerprint once computed). The session sets
// the source when a recording opens and clears it when it closes; the display path notes
// each shown picture's timestamp. Any thread; the strings are copied under a lock of
// their own. An empty name clears the source.
void set_snapshot_source(const std::string& recording_name);
void set_snapshot_source_start(uint64_t first_timestamp_us);
void set_snapshot_source_sha256(const std::string& hex);
void clear_snapshot_source();
void set_snapshot_picture_time(uint64_t timestamp_us);
// What a snapshot of the picture with this timestamp carries; empty fields without a source.
snapshot::JpegMetadata snapshot_metadata(uint64_t timestamp_us);

// Bytes behind buffer that encoding a w x h picture of the picture buffer layout may
// read: the planes plus the rows up to the next multiple of 16 luma (8 chroma) rows,
// whole 16-pixel blocks wide.
size_t snapshot_buffer_bytes(int w, int h);

// EncodeSnapshot with every input given. buffer_bytes: readable bytes behind buffer
// (must be at least snapshot_buffer_bytes). imcu_rows, when not null, receives the
// number of raw 16-line rows handed to libjpeg. colour: that of the samples in
// buffer. metadata (may be null): written beside the picture. Result as EncodeSnapshot.
int encode_snapshot_file(const char* path, const uint8_t* buffer, size_t buffer_bytes,
                         int w, int h, int quality, int* imcu_rows,
                         const SnapshotColour& colour = {},
                         const snapshot::JpegMetadata* metadata = nullptr);
