// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The application's four windows, created once in a fixed order and destroyed in the reverse one.

// Creates F_Main, F_SelectVideo, F_SelectAudio and F_Comp, in this order, hidden; from then on the
// default error box words the media layer's failures (ErrorText).
void CreateApplicationWindows();
// Destroys F_Comp, F_SelectAudio, F_SelectVideo and last F_Main, whose teardown therefore runs
// after the dialogs are gone.
void DestroyApplicationWindows();
