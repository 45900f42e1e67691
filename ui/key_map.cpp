#include "ui/key_map.h"

#include "platform/sys/i18n.h"
#include "platform/window/window.h"

using namespace win;

const std::vector<KeyBinding>& PlayerKeyMap() {
    // Where two keys do one thing (q and Ctrl+Q, ? and F1) each has its line, so the
    // help panel lists every key.
    static const std::vector<KeyBinding> map = {
        {VK_SPACE, 0, KeyAction::kPlayPause, false, "Space", TR_NOOP("play or pause")},
        {VK_LEFT, 0, KeyAction::kSeekBack5, true, "Left", TR_NOOP("back 5 s")},
        {VK_RIGHT, 0, KeyAction::kSeekForward5, true, "Right", TR_NOOP("forward 5 s")},
        {VK_LEFT, MOD_SHIFT, KeyAction::kSeekBack1, true, "Shift+Left", TR_NOOP("back 1 s")},
        {VK_RIGHT, MOD_SHIFT, KeyAction::kSeekForward1, true, "Shift+Right", TR_NOOP("forward 1 s")},
        {VK_UP, 0, KeyAction::kSeekForward60, true, "Up", TR_NOOP("forward 60 s")},
        {VK_DOWN, 0, KeyAction::kSeekBack60, true, "Down", TR_NOOP("back 60 s")},
        {VK_HOME, 0, KeyAction::kGoToStart, false, "Home", TR_NOOP("go to the start")},
        {VK_END, 0, KeyAction::kGoToLastKeyFrame, false, "End", TR_NOOP("go to the last key frame")},
        {'.', 0, KeyAction::kStepForward, true, ".", TR_NOOP("one picture forward (pausing first)")},
        {',', 0, KeyAction::kStepBackward, true, ",", TR_NOOP("one picture back (pausing first)")},
        {']', 0, KeyAction::kSpeedUp, false, "]", TR_NOOP("faster (up to 16x)")},
        {'[', 0, KeyAction::kSpeedDown, false, "[", TR_NOOP("slower (down to 1/16x)")},
        {VK_BACK, 0, KeyAction::kSpeedReset, false, "Backspace", TR_NOOP("normal speed")},
        {'m', 0, KeyAction::kMute, false, "m", TR_NOOP("sound off or on")},
        {'t', 0, KeyAction::kTimeDisplay, false, "t", TR_NOOP("elapsed or recording time")},
        {'f', 0, KeyAction::kFullScreen, false, "f", TR_NOOP("full screen on or off (also a double click)")},
        {VK_ESCAPE, 0, KeyAction::kLeaveFullScreen, false, "Escape", TR_NOOP("close the panel, or leave full screen")},
        // [ and ] are the speeds' in other players; Shift+I and Shift+O name In and Out
        // and, with Shift held, are not hit by chance while i shows the information.
        {'i', MOD_SHIFT, KeyAction::kMarkIn, false, "Shift+I", TR_NOOP("mark the clip's start here")},
        {'o', MOD_SHIFT, KeyAction::kMarkOut, false, "Shift+O", TR_NOOP("mark the clip's end here")},
        {'e', 0, KeyAction::kExport, false, "e", TR_NOOP("export the clip (or the whole recording)")},
        {'s', 0, KeyAction::kSnapshot, false, "s", TR_NOOP("save a snapshot")},
        {'9', 0, KeyAction::kVolumeDown, true, "9", TR_NOOP("volume down")},
        {'0', 0, KeyAction::kVolumeUp, true, "0", TR_NOOP("volume up")},
        {'g', 0, KeyAction::kGoToTime, false, "g", TR_NOOP("go to a time")},
        {'o', MOD_CTRL, KeyAction::kOpen, false, "Ctrl+O", TR_NOOP("open a recording")},
        {'q', 0, KeyAction::kQuit, false, "q", TR_NOOP("quit")},
        {'q', MOD_CTRL, KeyAction::kQuit, false, "Ctrl+Q", TR_NOOP("quit")},
        {'i', 0, KeyAction::kInfo, false, "i", TR_NOOP("show or hide the recording's information")},
        {'c', MOD_CTRL, KeyAction::kCopyInfo, false, "Ctrl+C", TR_NOOP("copy the recording's information")},
        {'/', MOD_SHIFT, KeyAction::kHelp, false, "?", TR_NOOP("show or hide this help")},
        {VK_F1, 0, KeyAction::kHelp, false, "F1", TR_NOOP("show or hide this help")},
    };
    return map;
}

const KeyBinding* FindKeyBinding(uint32_t key, uint32_t mods) {
    // Alt belongs to the desktop; Caps Lock and the like never reach mods.
    if (mods & MOD_ALT) return nullptr;
    // A layout that types '?' without Shift sends it as its own key.
    if (key == '?') key = '/', mods |= MOD_SHIFT;
    for (const KeyBinding& b : PlayerKeyMap())
        if (b.key == key && b.mods == mods) return &b;
    return nullptr;
}

std::vector<std::string> KeyHelpLines() {
    std::vector<std::string> lines;
    for (const KeyBinding& b : PlayerKeyMap()) lines.push_back(std::string(b.label) + "\t" + tr(b.what));
    return lines;
}
