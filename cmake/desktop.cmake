# The desktop backends of platform/linux: the GTK clipboard, XTest
# keystrokes, the pointer, the PRIMARY selection and the
# desktop tools through Xlib (screenshots written with libpng).
pkg_check_modules(QV_DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 x11 xtst libpng)
