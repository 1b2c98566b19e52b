// Constants of the run-time user interface: events, attributes, attribute
// values, control kinds, key codes, colours and error codes.
//
// The numbers are ours. Where the programs rely on a number (commit 1, got
// focus 8, lost focus 9, panel resize 12, the automatic-centre position
// 0x80000000, the busy cursor 17, the print attributes 1300..1327, the panel
// attributes 610 and 614, a print result with bit 0x400 meaning "not done")
// the constant has that number.
#pragma once

#include <cstdint>

namespace qv {

// ---------------------------------------------------------------- events
inline constexpr int EVENT_NONE = 0;
inline constexpr int EVENT_COMMIT = 1;
inline constexpr int EVENT_VAL_CHANGED = 2;
inline constexpr int EVENT_LEFT_CLICK = 3;
inline constexpr int EVENT_LEFT_DOUBLE_CLICK = 4;
inline constexpr int EVENT_RIGHT_CLICK = 5;
inline constexpr int EVENT_RIGHT_DOUBLE_CLICK = 6;
inline constexpr int EVENT_KEYPRESS = 7;      // eventData1 = key code
inline constexpr int EVENT_GOT_FOCUS = 8;     // eventData1 = control that lost the focus (0: none)
inline constexpr int EVENT_LOST_FOCUS = 9;    // eventData1 = control that gets the focus (0: none)
inline constexpr int EVENT_CLOSE = 11;        // the close box of a panel
inline constexpr int EVENT_PANEL_SIZE = 12;   // eventData1 = new width, eventData2 = new height
inline constexpr int EVENT_PANEL_MOVE = 13;   // eventData1 = new top, eventData2 = new left
inline constexpr int EVENT_TIMER_TICK = 20;   // a timer control's interval has passed
inline constexpr int EVENT_FILESDROPPED = 22; // eventData1 = number of paths; GetDroppedFiles()
inline constexpr int EVENT_PANEL_MINIMIZE = 23;
inline constexpr int EVENT_PANEL_RESTORE = 24;

// ---------------------------------------------------------------- control kinds
inline constexpr int CTRL_NUMERIC = 1;
inline constexpr int CTRL_COLOR_NUMERIC = 2;
inline constexpr int CTRL_STRING = 3;
inline constexpr int CTRL_TEXT_MSG = 4;
inline constexpr int CTRL_TEXT_BOX = 5;
inline constexpr int CTRL_COMMAND_BUTTON = 6;
inline constexpr int CTRL_BINARY_SWITCH = 7;
inline constexpr int CTRL_TOGGLE_BUTTON = 8;
inline constexpr int CTRL_CHECK_BOX = 9;
inline constexpr int CTRL_LED = 10;
inline constexpr int CTRL_RING = 11;
inline constexpr int CTRL_LIST_BOX = 12;
inline constexpr int CTRL_PATH = 13;
inline constexpr int CTRL_PICTURE = 14;
inline constexpr int CTRL_DECORATION = 15;
inline constexpr int CTRL_TIMER = 16;
inline constexpr int CTRL_GRAPH = 17;

// ---------------------------------------------------------------- attributes
// Shared by panels and controls.
inline constexpr int ATTR_TOP = 501;
inline constexpr int ATTR_LEFT = 502;
inline constexpr int ATTR_WIDTH = 503;
inline constexpr int ATTR_HEIGHT = 504;
inline constexpr int ATTR_VISIBLE = 505;
inline constexpr int ATTR_CONSTANT_NAME = 528;   // text, read only
inline constexpr int ATTR_CALLBACK_NAME = 529;   // text, read only (set through the resource)

// Panels.
inline constexpr int ATTR_TITLE = 500;
inline constexpr int ATTR_SCALE_CONTENTS_ON_RESIZE = 506;
inline constexpr int ATTR_FLOATING = 507;
inline constexpr int ATTR_WINDOW_ZOOM = 508;     // VAL_NO_ZOOM, VAL_MINIMIZE, VAL_MAXIMIZE
inline constexpr int ATTR_CLOSE_CTRL = 509;      // control committed by the close box (0: none)
inline constexpr int ATTR_MENU_BAR_HANDLE = 510; // read only; SetPanelMenuBar attaches
inline constexpr int ATTR_ACCEPT_FILES = 511;    // files may be dropped on the panel
inline constexpr int ATTR_TITLEBAR_VISIBLE = 512;
inline constexpr int ATTR_SIZABLE = 513;
inline constexpr int ATTR_MOVABLE = 514;
inline constexpr int ATTR_CAN_MINIMIZE = 515;
inline constexpr int ATTR_CAN_MAXIMIZE = 516;
inline constexpr int ATTR_HAS_TASKBAR_BUTTON = 517;
inline constexpr int ATTR_BACKCOLOR = 518;
inline constexpr int ATTR_FRAME_THICKNESS = 519;
inline constexpr int ATTR_TITLEBAR_THICKNESS = 520;
inline constexpr int ATTR_PANEL_PARENT = 521;    // read only, 0 for a top-level panel
inline constexpr int ATTR_NUM_CTRLS = 522;       // read only
inline constexpr int ATTR_NUM_CHILDREN = 523;    // read only
inline constexpr int ATTR_FIRST_CHILD = 524;     // read only, 0 when none
inline constexpr int ATTR_NEXT_PANEL = 525;      // read only: next sibling, 0 when none
inline constexpr int ATTR_PANEL_FIRST_CTRL = 526;// read only, 0 when none
inline constexpr int ATTR_NEXT_CTRL = 527;       // control attribute, read only: next control
inline constexpr int ATTR_RESOURCE_ID = 530;     // read only (0 for NewPanel)
inline constexpr int ATTR_MIN_HEIGHT_FOR_SCALING = 531;
inline constexpr int ATTR_MIN_WIDTH_FOR_SCALING = 532;
inline constexpr int ATTR_ACTIVATE_WHEN_CLICKED_ON = 533;
inline constexpr int ATTR_ZPLANE_POSITION = 610; // 0 = front among siblings
inline constexpr int ATTR_ACTIVE = 614;          // read only: the panel is the active panel

// Controls.
inline constexpr int ATTR_DIMMED = 700;
inline constexpr int ATTR_CTRL_MODE = 701;       // VAL_HOT, VAL_NORMAL, VAL_INDICATOR, VAL_VALIDATE
inline constexpr int ATTR_LABEL_TEXT = 702;      // also the graph's label
inline constexpr int ATTR_TEXT_COLOR = 703;
inline constexpr int ATTR_TEXT_BGCOLOR = 704;
inline constexpr int ATTR_ON_COLOR = 705;
inline constexpr int ATTR_OFF_COLOR = 706;
inline constexpr int ATTR_FRAME_COLOR = 707;
inline constexpr int ATTR_PRECISION = 708;
inline constexpr int ATTR_INCR_VALUE = 709;      // in the control's data type
inline constexpr int ATTR_MIN_VALUE = 710;       // in the control's data type
inline constexpr int ATTR_MAX_VALUE = 711;       // in the control's data type
inline constexpr int ATTR_DATA_TYPE = 712;       // VAL_INTEGER ...
inline constexpr int ATTR_FORMAT = 713;          // VAL_FLOATING_PT_FORMAT ...
inline constexpr int ATTR_CHECK_RANGE = 714;     // VAL_COERCE, VAL_IGNORE, VAL_NOTIFY
inline constexpr int ATTR_CHECK_MODE = 715;      // list box: items carry check marks
inline constexpr int ATTR_VISIBLE_LINES = 716;
inline constexpr int ATTR_FIRST_VISIBLE_LINE = 717;
inline constexpr int ATTR_TEXT_POINT_SIZE = 718;
inline constexpr int ATTR_LABEL_POINT_SIZE = 719;
inline constexpr int ATTR_INTERVAL = 720;        // timer, seconds (double)
inline constexpr int ATTR_ENABLED = 721;         // timer
inline constexpr int ATTR_LABEL_TOP = 722;
inline constexpr int ATTR_LABEL_LEFT = 723;
inline constexpr int ATTR_LABEL_WIDTH = 724;
inline constexpr int ATTR_LABEL_HEIGHT = 725;
inline constexpr int ATTR_LABEL_VISIBLE = 726;
inline constexpr int ATTR_DEFAULT_VALUE = 727;   // in the control's data type
inline constexpr int ATTR_SHORTCUT_KEY = 728;    // key code, 0 for none
inline constexpr int ATTR_CTRL_STYLE = 729;      // read only: CTRL_NUMERIC ...
inline constexpr int ATTR_TEXT_FONT = 732;
inline constexpr int ATTR_TEXT_BOLD = 733;
inline constexpr int ATTR_TEXT_JUSTIFY = 734;    // VAL_LEFT_JUSTIFIED ...
inline constexpr int ATTR_SIZE_TO_TEXT = 735;    // text message sizes itself to its text
inline constexpr int ATTR_CTRL_INDEX = 736;      // current item of a ring or list box
inline constexpr int ATTR_STRING_TEXT_LENGTH = 737; // read only
inline constexpr int ATTR_MAX_ENTRY_LENGTH = 738;   // string control, -1: no limit
inline constexpr int ATTR_FIT_MODE = 739;        // picture: VAL_PICT_* 
inline constexpr int ATTR_FRAME_VISIBLE = 740;   // picture, text box
inline constexpr int ATTR_NO_EDIT_TEXT = 741;    // text box and string: the user cannot type
inline constexpr int ATTR_ON_TEXT = 745;
inline constexpr int ATTR_OFF_TEXT = 746;
inline constexpr int ATTR_SHOW_INCDEC_ARROWS = 747;
inline constexpr int ATTR_NUM_ITEMS = 748;       // read only: list, ring, text box lines
inline constexpr int ATTR_PATH_HISTORY_LENGTH = 749; // path control
inline constexpr int ATTR_PATH_DIRECTORY_ONLY = 750; // path control
inline constexpr int ATTR_PASSWORD_MASK = 751;   // string: what is typed is shown masked
// SetPathCtrlAttribute also takes these short numbers.
inline constexpr int ATTR_PATH_CTRL_HISTORY_LENGTH = 1;
inline constexpr int ATTR_PATH_CTRL_DIRECTORY_ONLY = 2;

// Graphs (control attributes of a CTRL_GRAPH).
inline constexpr int ATTR_XNAME = 900;
inline constexpr int ATTR_YNAME = 901;
inline constexpr int ATTR_XGRID_VISIBLE = 902;
inline constexpr int ATTR_YGRID_VISIBLE = 903;
inline constexpr int ATTR_GRID_COLOR = 904;
inline constexpr int ATTR_PLOT_BGCOLOR = 905;
inline constexpr int ATTR_REFRESH_GRAPH = 906;   // 0: batch changes until set to 1 again
inline constexpr int ATTR_PLOT_AREA_TOP = 907;
inline constexpr int ATTR_PLOT_AREA_LEFT = 908;
inline constexpr int ATTR_PLOT_AREA_WIDTH = 909;
inline constexpr int ATTR_PLOT_AREA_HEIGHT = 910;
inline constexpr int ATTR_XDIVISIONS = 911;      // VAL_AUTO or a number
inline constexpr int ATTR_YDIVISIONS = 912;
inline constexpr int ATTR_XPRECISION = 913;
inline constexpr int ATTR_YPRECISION = 914;
inline constexpr int ATTR_XFORMAT = 915;
inline constexpr int ATTR_YFORMAT = 916;
inline constexpr int ATTR_XENG_UNITS = 917;      // engineering exponent of the axis labels
inline constexpr int ATTR_YENG_UNITS = 918;
inline constexpr int ATTR_XMAP_MODE = 919;       // VAL_LINEAR, VAL_LOG
inline constexpr int ATTR_YMAP_MODE = 920;
inline constexpr int ATTR_NUM_CURSORS = 921;     // 0..3
inline constexpr int ATTR_XLABEL_VISIBLE = 923;
inline constexpr int ATTR_YLABEL_VISIBLE = 924;
inline constexpr int ATTR_GRAPH_BGCOLOR = 926;
inline constexpr int ATTR_NUM_PLOTS = 927;       // read only
inline constexpr int ATTR_XAXIS_MODE = 928;      // read only: VAL_MANUAL, VAL_AUTOSCALE
inline constexpr int ATTR_YAXIS_MODE = 929;      // read only

// Graph cursors (SetCursorAttribute).
inline constexpr int ATTR_CURSOR_MODE = 940;       // VAL_FREE_FORM, VAL_SNAP_TO_POINT
inline constexpr int ATTR_CROSS_HAIR_STYLE = 941;  // VAL_LONG_CROSS ...
inline constexpr int ATTR_CURSOR_POINT_STYLE = 942;
inline constexpr int ATTR_CURSOR_COLOR = 943;
inline constexpr int ATTR_CURSOR_ENABLED = 944;    // the user may move it

// Plots (SetPlotAttribute).
inline constexpr int ATTR_TRACE_COLOR = 950;
inline constexpr int ATTR_PLOT_STYLE = 951;
inline constexpr int ATTR_TRACE_POINT_STYLE = 952;
inline constexpr int ATTR_LINE_STYLE = 953;
inline constexpr int ATTR_TRACE_VISIBLE = 954;
inline constexpr int ATTR_PLOT_LG_TEXT = 955;      // legend text
inline constexpr int ATTR_PLOT_NUM_POINTS = 956;   // read only
inline constexpr int ATTR_POINT_FREQUENCY = 957;
inline constexpr int ATTR_TRACE_THICKNESS = 958;

// Menu bars (SetMenuBarAttribute; item or menu id, 0 for the whole bar).
inline constexpr int ATTR_MENU_NAME = 960;         // label of a menu, with "__" before the access letter
inline constexpr int ATTR_ITEM_NAME = 961;         // label of an item, same mark
inline constexpr int ATTR_CHECKED = 962;
inline constexpr int ATTR_SHORTCUT = 963;          // alias of ATTR_SHORTCUT_KEY for menu items
inline constexpr int ATTR_IS_SEPARATOR = 964;      // read only
inline constexpr int ATTR_SUBMENU_ID = 965;        // read only
// (ATTR_DIMMED, ATTR_CONSTANT_NAME, ATTR_CALLBACK_NAME apply to menus and items too.)

// Printing (SetPrintAttribute).
inline constexpr int ATTR_ORIENTATION = 1300;      // VAL_PORTRAIT, VAL_LANDSCAPE
inline constexpr int ATTR_PRINT_AREA_HEIGHT = 1301;// mm x 16; -1 whole paper, 0 keep proportions
inline constexpr int ATTR_PRINT_AREA_WIDTH = 1302; // mm x 16; -1 whole paper, 0 keep proportions
inline constexpr int ATTR_COLOR_MODE = 1303;       // VAL_BW, VAL_GRAYSCALE, VAL_COLOR
inline constexpr int ATTR_XRESOLUTION = 1304;      // dpi, -1 printer default
inline constexpr int ATTR_YRESOLUTION = 1305;
inline constexpr int ATTR_XOFFSET = 1306;          // mm x 16, -1 centred
inline constexpr int ATTR_YOFFSET = 1307;
inline constexpr int ATTR_DUPLEX = 1308;           // VAL_SIMPLEX, VAL_DUPLEX_LONG, VAL_DUPLEX_SHORT
inline constexpr int ATTR_NUMCOPIES = 1309;        // -1 printer default
inline constexpr int ATTR_EJECT_AFTER = 1310;      // eject the page after printing
inline constexpr int ATTR_PRINT_FIT_TO_PAGE = 1327;// shrink the image to the printable area
inline constexpr int ATTR_PRINT_BACKGROUND = 1328;  // print the panel's background colour (0: white paper)

// System (GetSystemAttribute / SetSystemAttribute). Unknown numbers are kept as plain values.
inline constexpr int ATTR_NUM_MONITORS = 1400;         // read only
inline constexpr int ATTR_PRIMARY_MONITOR = 1401;      // read only: monitor id
inline constexpr int ATTR_FIRST_TOP_LEVEL_PANEL = 1402;// read only, 0 when none
inline constexpr int ATTR_NUM_TOP_LEVEL_PANELS = 1403; // read only

// ---------------------------------------------------------------- attribute values
inline constexpr int VAL_AUTO_CENTER = INT32_MIN;  // ATTR_TOP / ATTR_LEFT: centre (0x80000000)

// Control modes.
inline constexpr int VAL_NORMAL = 0;     // the user changes the value: value-changed, no commit
inline constexpr int VAL_HOT = 1;        // the user changes the value: value-changed and commit
inline constexpr int VAL_INDICATOR = 2;  // display only
inline constexpr int VAL_VALIDATE = 3;   // as hot, out-of-range entries are refused

// Window states.
inline constexpr int VAL_NO_ZOOM = 0;
inline constexpr int VAL_MINIMIZE = 1;
inline constexpr int VAL_MAXIMIZE = 2;

// Data types.
inline constexpr int VAL_CHAR = 0;
inline constexpr int VAL_INTEGER = 1;
inline constexpr int VAL_SHORT_INTEGER = 2;
inline constexpr int VAL_FLOAT = 3;
inline constexpr int VAL_DOUBLE = 4;
inline constexpr int VAL_STRING = 5;
inline constexpr int VAL_UNSIGNED_SHORT_INTEGER = 6;
inline constexpr int VAL_UNSIGNED_INTEGER = 7;
inline constexpr int VAL_UNSIGNED_CHAR = 8;

// Numeric formats.
inline constexpr int VAL_FLOATING_PT_FORMAT = 0;
inline constexpr int VAL_SCIENTIFIC_FORMAT = 1;
inline constexpr int VAL_ENGINEERING_FORMAT = 2;
inline constexpr int VAL_DECIMAL_FORMAT = 3;
inline constexpr int VAL_HEX_FORMAT = 4;

// Range checking.
inline constexpr int VAL_COERCE = 0;   // clamp into [min, max]
inline constexpr int VAL_IGNORE = 1;   // accept any value
inline constexpr int VAL_NOTIFY = 2;   // refuse a value outside [min, max]

// Justification.
inline constexpr int VAL_LEFT_JUSTIFIED = 0;
inline constexpr int VAL_RIGHT_JUSTIFIED = 1;
inline constexpr int VAL_CENTER_JUSTIFIED = 2;

// Picture fit modes.
inline constexpr int VAL_PICT_CORNER = 0;
inline constexpr int VAL_PICT_CENTER = 1;
inline constexpr int VAL_PICT_TILE = 2;
inline constexpr int VAL_SIZE_TO_IMAGE = 3;
inline constexpr int VAL_SIZE_TO_PICTURE = 4;

// Axes.
inline constexpr int VAL_XAXIS = 0;
inline constexpr int VAL_LEFT_YAXIS = 1;
inline constexpr int VAL_MANUAL = 0;
inline constexpr int VAL_AUTOSCALE = 1;
inline constexpr int VAL_LOCK = 2;        // keep the present range, stop autoscaling
inline constexpr int VAL_NO_CHANGE = 3;
inline constexpr int VAL_LINEAR = 0;
inline constexpr int VAL_LOG = 1;
inline constexpr int VAL_AUTO = -1;       // divisions chosen by the view

// Plot styles.
inline constexpr int VAL_THIN_LINE = 0;
inline constexpr int VAL_CONNECTED_POINTS = 1;
inline constexpr int VAL_SCATTER = 2;
inline constexpr int VAL_VERTICAL_BAR = 3;
inline constexpr int VAL_HORIZONTAL_BAR = 4;
inline constexpr int VAL_THIN_STEP = 5;
inline constexpr int VAL_FAT_LINE = 6;
inline constexpr int VAL_FAT_STEP = 7;

// Point styles (plots and cursors).
inline constexpr int VAL_EMPTY_SQUARE = 0;
inline constexpr int VAL_SOLID_SQUARE = 1;
inline constexpr int VAL_ASTERISK = 2;
inline constexpr int VAL_SOLID_CIRCLE = 3;
inline constexpr int VAL_EMPTY_CIRCLE = 4;
inline constexpr int VAL_CROSS = 5;
inline constexpr int VAL_X = 6;
inline constexpr int VAL_SIMPLE_DOT = 7;
inline constexpr int VAL_SMALL_SOLID_SQUARE = 8;
inline constexpr int VAL_NO_POINT = 9;

// Line styles.
inline constexpr int VAL_SOLID = 0;
inline constexpr int VAL_DASH = 1;
inline constexpr int VAL_DOT = 2;
inline constexpr int VAL_DASH_DOT = 3;
inline constexpr int VAL_DASH_DOT_DOT = 4;

// Cursors.
inline constexpr int VAL_FREE_FORM = 0;
inline constexpr int VAL_SNAP_TO_POINT = 1;
inline constexpr int VAL_LONG_CROSS = 0;
inline constexpr int VAL_VERTICAL_LINE = 1;
inline constexpr int VAL_HORIZONTAL_LINE = 2;
inline constexpr int VAL_NO_CROSS = 3;
inline constexpr int VAL_SHORT_CROSS = 4;

// Drawing of graph changes.
inline constexpr int VAL_IMMEDIATE_DRAW = 0;
inline constexpr int VAL_DELAYED_DRAW = 1;
inline constexpr int VAL_NO_DRAW = 2;

// Printing.
inline constexpr int VAL_PORTRAIT = 1;
inline constexpr int VAL_LANDSCAPE = 2;
inline constexpr int VAL_BW = 0;
inline constexpr int VAL_GRAYSCALE = 1;
inline constexpr int VAL_COLOR = 2;
inline constexpr int VAL_SIMPLEX = 1;
inline constexpr int VAL_DUPLEX_LONG = 2;
inline constexpr int VAL_DUPLEX_SHORT = 3;
inline constexpr int VAL_VISIBLE_AREA = 0;   // PrintPanel / GetPanelDisplayBitmap scope
inline constexpr int VAL_FULL_PANEL = 1;
inline constexpr int VAL_FULL_SCALE = 0;     // print scaling: keep pixel size
inline constexpr int VAL_SCALE_TO_PAGE = 1;  // print scaling: fit the page

// Popups.
inline constexpr int VAL_GENERIC_POPUP_NO_CTRL = 0;
inline constexpr int VAL_GENERIC_POPUP_BTN1 = 1;
inline constexpr int VAL_GENERIC_POPUP_BTN2 = 2;
inline constexpr int VAL_GENERIC_POPUP_BTN3 = 3;
inline constexpr int VAL_OK_BUTTON = 0;       // FileSelectPopup button labels
inline constexpr int VAL_SAVE_BUTTON = 1;
inline constexpr int VAL_SELECT_BUTTON = 2;
inline constexpr int VAL_LOAD_BUTTON = 3;
inline constexpr int VAL_NO_FILE_SELECTED = 0;
inline constexpr int VAL_EXISTING_FILE_SELECTED = 1;
inline constexpr int VAL_NEW_FILE_SELECTED = 2;
inline constexpr int VAL_NO_DIRECTORY_SELECTED = 0;
inline constexpr int VAL_DIRECTORY_SELECTED = 1;

// Sleep policy of an idle event poll (see SetSleepPolicy for the durations).
inline constexpr int VAL_SLEEP_LITTLE = 1;
inline constexpr int VAL_SLEEP_SOME = 2;
inline constexpr int VAL_SLEEP_MORE = 3;

// Mouse cursors.
inline constexpr int VAL_DEFAULT_CURSOR = 0;
inline constexpr int VAL_CHECK_CURSOR = 1;
inline constexpr int VAL_CROSS_HAIR_CURSOR = 2;
inline constexpr int VAL_BOX_CURSOR = 3;
inline constexpr int VAL_POINTING_FINGER_CURSOR = 4;
inline constexpr int VAL_OPEN_HAND_CURSOR = 5;
inline constexpr int VAL_CLOSED_HAND_CURSOR = 6;
inline constexpr int VAL_SIZE_CURSOR = 7;
inline constexpr int VAL_BUSY_CURSOR = 17;       // hourglass
inline constexpr int VAL_HOUR_GLASS_CURSOR = 17;

// Bitmap files.
inline constexpr int VAL_BITMAP_BMP = 0;
inline constexpr int VAL_BITMAP_JPEG = 1;
inline constexpr int VAL_BITMAP_PNG = 2;
inline constexpr int VAL_BITMAP_TIFF = 3;

// Colours: 0x00RRGGBB.
inline constexpr int VAL_BLACK = 0x000000;
inline constexpr int VAL_WHITE = 0xFFFFFF;
inline constexpr int VAL_RED = 0xFF0000;
inline constexpr int VAL_GREEN = 0x00FF00;
inline constexpr int VAL_BLUE = 0x0000FF;
inline constexpr int VAL_CYAN = 0x00FFFF;
inline constexpr int VAL_MAGENTA = 0xFF00FF;
inline constexpr int VAL_YELLOW = 0xFFFF00;
inline constexpr int VAL_DK_RED = 0x800000;
inline constexpr int VAL_DK_GREEN = 0x008000;
inline constexpr int VAL_DK_BLUE = 0x000080;
inline constexpr int VAL_DK_CYAN = 0x008080;
inline constexpr int VAL_DK_MAGENTA = 0x800080;
inline constexpr int VAL_DK_YELLOW = 0x808000;
inline constexpr int VAL_LT_GRAY = 0xC0C0C0;
inline constexpr int VAL_DK_GRAY = 0x808080;
inline constexpr int VAL_GRAY = 0xA0A0A0;
inline constexpr int VAL_PANEL_GRAY = 0xD4D0C8;
inline constexpr int VAL_TRANSPARENT = 0x1000000;

// Windows-form system colour indexes for GetSysColor.
inline constexpr int COLOR_INFOTEXT = 23;
inline constexpr int COLOR_INFOBK = 24;

// ---------------------------------------------------------------- key codes
// A key code is an ASCII character (low byte) or a virtual key (bits 8..15),
// ORed with modifier bits.
inline constexpr int VAL_ASCII_KEY_MASK = 0x00FF;
inline constexpr int VAL_VKEY_MASK = 0xFF00;
inline constexpr int VAL_MODIFIER_MASK = 0xFF0000;
inline constexpr int VAL_SHIFT_MODIFIER = 0x10000;
inline constexpr int VAL_MENUKEY_MODIFIER = 0x20000;  // the Ctrl key
inline constexpr int VAL_ALT_MODIFIER = 0x40000;
inline constexpr int VAL_F1_VKEY = 0x0100;            // F1..F12 = 0x0100..0x0C00
inline constexpr int VAL_F2_VKEY = 0x0200;
inline constexpr int VAL_F3_VKEY = 0x0300;
inline constexpr int VAL_F4_VKEY = 0x0400;
inline constexpr int VAL_F5_VKEY = 0x0500;
inline constexpr int VAL_F6_VKEY = 0x0600;
inline constexpr int VAL_F7_VKEY = 0x0700;
inline constexpr int VAL_F8_VKEY = 0x0800;
inline constexpr int VAL_F9_VKEY = 0x0900;
inline constexpr int VAL_F10_VKEY = 0x0A00;
inline constexpr int VAL_F11_VKEY = 0x0B00;
inline constexpr int VAL_F12_VKEY = 0x0C00;
inline constexpr int VAL_UP_ARROW_VKEY = 0x1000;
inline constexpr int VAL_DOWN_ARROW_VKEY = 0x1100;
inline constexpr int VAL_LEFT_ARROW_VKEY = 0x1200;
inline constexpr int VAL_RIGHT_ARROW_VKEY = 0x1300;
inline constexpr int VAL_HOME_VKEY = 0x1400;
inline constexpr int VAL_END_VKEY = 0x1500;
inline constexpr int VAL_PAGE_UP_VKEY = 0x1600;
inline constexpr int VAL_PAGE_DOWN_VKEY = 0x1700;
inline constexpr int VAL_ENTER_VKEY = 0x1800;
inline constexpr int VAL_ESC_VKEY = 0x1900;
inline constexpr int VAL_TAB_VKEY = 0x1A00;
inline constexpr int VAL_BACKSPACE_VKEY = 0x1B00;
inline constexpr int VAL_INSERT_VKEY = 0x1C00;
inline constexpr int VAL_DELETE_VKEY = 0x1D00;

// ---------------------------------------------------------------- errors
// Every call returns 0 (or a handle, id or count) on success and one of these
// on failure. All are small negative numbers, so a print result with bit
// 0x400 set means "not done".
inline constexpr int UIE_NO_ERROR = 0;
inline constexpr int UIE_FILE_NOT_FOUND = -1;        // resource file missing or unreadable
inline constexpr int UIE_BAD_RESOURCE = -2;          // resource file malformed
inline constexpr int UIE_RESOURCE_NOT_FOUND = -3;    // no panel or menu bar with that number
inline constexpr int UIE_CALLBACK_NOT_FOUND = -4;    // a callback name is not registered
inline constexpr int UIE_BAD_PANEL = -5;             // not a panel handle
inline constexpr int UIE_BAD_CONTROL = -6;           // no such control on the panel
inline constexpr int UIE_BAD_ATTRIBUTE = -7;         // attribute unknown or not for this object
inline constexpr int UIE_BAD_VALUE = -8;             // value invalid for the attribute or control
inline constexpr int UIE_BAD_MENU_BAR = -9;
inline constexpr int UIE_BAD_MENU_ITEM = -10;
inline constexpr int UIE_INDEX_OUT_OF_RANGE = -11;
inline constexpr int UIE_OUT_OF_MEMORY = -12;
inline constexpr int UIE_NOT_SUPPORTED = -13;        // operation not available for this kind
inline constexpr int UIE_PANEL_BLOCKED = -14;        // another panel is the modal popup
inline constexpr int UIE_NO_VIEW = -15;              // no user-interface view is running
inline constexpr int UIE_NOT_DONE = -16;             // print or bitmap file not produced
inline constexpr int UIE_BAD_PLOT = -17;
inline constexpr int UIE_BAD_CURSOR = -18;
inline constexpr int UIE_IO = -19;                   // file could not be written
inline constexpr int UIE_NULL_POINTER = -20;
inline constexpr int UIE_BAD_ARGUMENT = -21;
inline constexpr int UIE_BUFFER_TOO_SMALL = -22;     // the text was cut to fit the buffer
inline constexpr int UIE_BAD_BITMAP = -23;
inline constexpr int UIE_CTRL_NOT_OPERABLE = -24;    // dimmed, hidden or indicator
inline constexpr int UIE_UNEXPECTED_POPUP = -25;     // a scripted run met a popup it did not expect
inline constexpr int UIE_NOT_A_POPUP = -26;          // RemovePopup without an installed popup
inline constexpr int UIE_ENDING = -27;               // the program is ending: popup not shown or closed
inline constexpr int UIE_LAST_ERROR = -27;

}  // namespace qv
