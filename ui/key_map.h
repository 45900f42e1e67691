// The player's keys: one table from a key press to what it does, and the help panel's
// lines made from it. The window looks every press up here before any control sees it,
// so the keys act whatever has the (invisible) focus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class KeyAction {
    kPlayPause,
    kSeekBack5, kSeekForward5, kSeekBack1, kSeekForward1, kSeekForward60, kSeekBack60,
    kGoToStart,
    kSnapshot,
    kVolumeDown, kVolumeUp,
    kGoToTime,
    kOpen,
    kQuit,
    kHelp,
    kInfo,
    kCopyInfo,
    kFullScreen,
    kLeaveFullScreen,
    kMarkIn,
    kMarkOut,
    kExport,
    kStepForward,
    kStepBackward,
    kSpeedUp,
    kSpeedDown,
    kSpeedReset,
    kGoToLastKeyFrame,
    kMute,
    kTimeDisplay,
};

struct KeyBinding {
    uint32_t key;        // win::VK_* or the unshifted character
    uint32_t mods;       // win::MOD_*, compared exactly
    KeyAction action;
    bool repeats;        // a held key acts again on each repeat
    const char* label;   // as the help panel names the key (not translated)
    const char* what;    // what it does, marked for translation
};

const std::vector<KeyBinding>& PlayerKeyMap();

// The binding of a press, or null when the key does nothing.
const KeyBinding* FindKeyBinding(uint32_t key, uint32_t mods);

// The help panel's lines, "label<TAB>what" in the table's order, translated.
std::vector<std::string> KeyHelpLines();
