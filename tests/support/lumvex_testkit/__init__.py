"""The test kit of the end-to-end lanes and the benchmarks: private desktops, bundles, stand-in
servers and observers of the real shell. tests/pytest.ini puts tests/support on the import path
for every lane; the benchmarks put it there themselves.

Modules, by concern:
  waiting       wait_until, nothing_happens
  processes     ports, processes read from /proc, ending what a test started
  records       what the stand-in servers record
  product       what the tests know of the shell: its window, sizes, fixed ports, texts
  bundles       bundle trees holding a copy of the shell under test
  servers       the stand-in servers (stand_ins/, run as programs) and handles on them
  image         pixels read from a desktop, PNG files
  desktop       what every private desktop has: folders, network, session bus, processes
  world         a test's world on a desktop: its shells, servers and records
  x11           Xvfb/Xorg with openbox (and picom): the window through xprop, xdotool
  wayland       headless sway run as an unprivileged user, a virtual pointer, activation tokens
  kde           KWin, kglobalaccel and the KDE portal
  gnome         GNOME Shell with its notification service and portal
  dbus          calls on a desktop's buses
  desktop_page  the desktop test page and notification services on the session bus
  navigation    the navigation, file chooser and menu tests' page and browser stand-in
  reporting     what a failed test leaves for diagnosis
"""
