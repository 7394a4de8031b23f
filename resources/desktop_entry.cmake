# Install-time step: writes the desktop entry with the installed program's
# absolute path, so that it starts the right program whatever the prefix
# (cmake --install --prefix decides it only now). Needs HUETRIM_DESKTOP_TEMPLATE
# and HUETRIM_DESKTOP_OUTPUT.
set(program "${CMAKE_INSTALL_PREFIX}/bin/huetrim")

# Exec: the path as one quoted argument (\ " ` $ escaped inside the quotes),
# then the string escape of desktop entries (\ doubled), and % doubled.
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(HUETRIM_DESKTOP_EXEC "\"${quoted}\"")
string(REPLACE "\\" "\\\\" HUETRIM_DESKTOP_TRYEXEC "${program}")

configure_file("${HUETRIM_DESKTOP_TEMPLATE}" "${HUETRIM_DESKTOP_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${HUETRIM_DESKTOP_OUTPUT}")
