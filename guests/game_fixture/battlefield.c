// The game's once-a-frame look at its layout: the power bar's place and the
// radar's, as the game's own (rewritten) code computes them.
#include <windows.h>

#include "guest.h"

int bf_Power_One_Time(void);
int bf_Radar_One_Time(void);

void bf_frame(void) {
    static int last_power = -1;
    const int power = bf_Power_One_Time();
    const int radar = bf_Radar_One_Time();
    // Silent at 640 x 400 unless the place moved away from it before.
    if (power != last_power && (last_power != -1 || power != 480))
        guest_log("power bar at %d, radar at %d", power, radar);
    last_power = power;
}
