/* Numbers for the dialog resource and the controls inside it. */
#define IDD_SETTINGS 10
#define IDC_NAME 101
#define IDC_LIST 102
#define IDC_COMBO 103
#define IDC_RADIO_A 104
#define IDC_RADIO_B 105
#define IDC_CHECK 106
#define IDC_DRAWN 107
