// What an open properties panel shows of the record, and the one way to ask
// OBS to redraw it: only when that has changed. OBS 29 recreates every
// widget of an open dialog when asked, closing a drop-down under the
// pointer.
#pragma once

#include "nerla-instance.h"

// The button, the status line and the list's rows as the record has them.
// Caller holds the lock.
NerlaShownPanel NerlaPanelView(const nerla_livekit *instance);

// Asks OBS to refresh an open panel when what it shows has changed since the
// panel was last refreshed or clicked, unless the source is going. Called
// without the lock, after a change made under it, never on OBS's UI thread.
void NerlaRefreshPanel(nerla_livekit *instance);
