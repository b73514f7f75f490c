/* Menu item ids; ID_EASY to ID_HARD stay consecutive as one radio range. */
#define ID_NEW 100
#define ID_SOUND 101
#define ID_EASY 110
#define ID_NORMAL 111
#define ID_HARD 112
#define ID_EXIT 102
#define ID_HELP 200
