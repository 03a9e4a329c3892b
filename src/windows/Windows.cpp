// SPDX-License-Identifier: GPL-2.0-or-later
#include "windows/Windows.h"

#include "controls/TApplication.h"
#include "windows/ErrorTexts.h"

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/Unit1.h"

void CreateApplicationWindows()
{
    // Errors that escape the windows' handlers read in the windows' words.
    TApplication::SetErrorText(&ErrorText);
    F_Main = new TF_Main();
    F_SelectVideo = new TF_SelectVideo(F_Main);
    F_SelectAudio = new TF_SelectAudio(F_Main);
    F_Comp = new TF_Comp(F_Main);
}

void DestroyApplicationWindows()
{
    delete F_Comp;
    F_Comp = nullptr;
    delete F_SelectAudio;
    F_SelectAudio = nullptr;
    delete F_SelectVideo;
    F_SelectVideo = nullptr;
    delete F_Main;
    F_Main = nullptr;
}
