# The desktop backends of platform/linux: the GTK clipboard, XTest
# keystrokes, the pointer and the PRIMARY selection through Xlib.
pkg_check_modules(QV_DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 x11 xtst)
