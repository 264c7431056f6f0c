// Resource ids of the dialog front end. Controls keep their numeric id as
// their object name, so tests and tools find them the way the templates
// number them.
#pragma once

enum : int {
  IDD_ABOUTBOX = 100,
  IDS_ABOUTBOX = 101,
  IDD_TARNWICK_DIALOG = 102,
  IDR_MAINFRAME = 128,

  IDC_DEVIDNO = 1000,
  IDC_DBPATH = 1001,
  IDC_START_DATE = 1002,
  IDC_END_DATE = 1003,
  IDC_EXPORT = 1004,
  IDC_EXPORTPATH = 1005,
  IDC_LOG = 1006,
  IDC_BROWSE_DB = 1007,
  IDC_BROWSE_EXPORT = 1008,
  // Added to the template, after its own controls.
  IDC_DATE_WARNING = 1009,
  IDC_SHOW_TRACK = 1010,
  IDC_PROGRESS = 1011,
  IDC_CANCEL_RUN = 1012,
  IDC_DEVICES = 1013,
  IDC_SUMMARY = 1014,
  IDC_OPEN_FOLDER = 1015,
  IDC_FORMAT_CSV = 1016,
  IDC_FORMAT_GPX = 1017,
  IDC_FORMAT_GEOJSON = 1018,
  IDC_FORMAT_KML = 1019,
  IDC_TIME_ZONE = 1020,
  IDC_CSV_FULL_PRECISION = 1021,
  IDC_CSV_EXCEL = 1022,
  IDC_TRIPS = 1023,
  IDC_DAILY = 1024,
  IDC_WORKBOOK = 1050,
  IDC_FUEL = 1030,
  // Visits to the places of a file.
  IDC_VISITS = 1040,
  IDC_PLACES_FILE = 1041,
  IDC_PLACES_NAME = 1042,

  // About entry of the window menu; window-menu commands keep their low four
  // bits free, so only the rest is compared.
  IDM_ABOUTBOX = 0x0010,

  IDOK = 1,
};

// String 101.
inline constexpr const char* kAboutEntryText = "关于 Tarnwick(&A)...";
