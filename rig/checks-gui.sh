# The checks of the window program; sourced by /init.
