// Where the wider battlefield's parts of the synthetic game lie (battlefield.S),
// shared with the host tests that check them.
#ifndef BATTLEFIELD_LAYOUT_H
#define BATTLEFIELD_LAYOUT_H

// The hidden page's pixels and the screen's two windows, inside the control
// block (committed once the game runs).
#define BF_HIDDEN_PIXELS 0x520000
#define BF_WINDOW_1 0x500100
#define BF_WINDOW_2 0x500110
// Fields of the Map object: the radar's place and the two build columns.
#define MAP_RADAR 0x80
#define MAP_COLUMN_0 0x84
#define MAP_COLUMN_1 0x88

#endif
