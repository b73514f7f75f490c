// The game's own names that the host's adaptations look up (game_anchor), in
// one place for every part that needs them.
#pragma once

namespace game_names {
inline constexpr const char* kCallBack = "W?Call_Back$n()v";
inline constexpr const char* kMainLoop = "W?Main_Loop$n()i";
inline constexpr const char* kMainGame = "W?Main_Game$n(ipnpna)v";
inline constexpr const char* kDisplaySetPosition = "W?Set_Tactical_Position$:DisplayClass$n(ul)v";
inline constexpr const char* kHelpSetPosition = "W?Set_Tactical_Position$:HelpClass$n(ul)v";
inline constexpr const char* kMap = "W?Map$n$MouseClass$$";
inline constexpr const char* kFrame = "W?Frame$nl";
inline constexpr const char* kGameActive = "W?GameActive$ni";
inline constexpr const char* kStripInitIo = "W?Init_IO$:StripClass$:SidebarClass$n(i)v";
inline constexpr const char* kSaveGame = "W?Save_Game$n(ipnxai)i";
inline constexpr const char* kSession = "W?Session$n$SessionClass$$";
inline constexpr const char* kDoWin = "W?Do_Win$n()v";
inline constexpr const char* kDoLose = "W?Do_Lose$n()v";
inline constexpr const char* kDoRestart = "W?Do_Restart$n()v";
inline constexpr const char* kAdjustForResolution =
    "W?Adjust_Variables_For_Resolution$:GameOptionsClass$n()v";
inline constexpr const char* kSeenBuff = "W?SeenBuff$n$GraphicViewPortClass$$";
inline constexpr const char* kOptions = "W?Options$n$GameOptionsClass$$";
inline constexpr const char* kProcessMouse = "W?Process_Mouse$:WWMouseClass$n()v";
inline constexpr const char* kDrawMouse =
    "W?Draw_Mouse$:WWMouseClass$n(pn$GraphicViewPortClass$$)v";
inline constexpr const char* kLowShowMouse = "W?Low_Show_Mouse$:WWMouseClass$n(ii)v";
inline constexpr const char* kHideMouse = "W?Hide_Mouse$n()v";
inline constexpr const char* kShowMouse = "W?Show_Mouse$n()v";
inline constexpr const char* kVqCallBack = "W?VQ_Call_Back$n(pnucl)l";
inline constexpr const char* kSidebarActivate = "W?Activate$:SidebarClass$n(i)i";
inline constexpr const char* kSidebarAi = "W?AI$:SidebarClass$n(rn$KeyNumType$$ii)v";
inline constexpr const char* kMainMenu = "W?Main_Menu$n(ul)i";
inline constexpr const char* kSelectMultiplayer = "W?Select_MPlayer_Game$n()$GameEnum$$";
}  // namespace game_names
