# The program's identity, read by the desktop app's build.
set(TALVIO_PRODUCT_NAME "Talvio")
set(TALVIO_IDENTIFIER "app.talvio.desktop")
set(TALVIO_PACKAGE_NAME "talvio-desktop")
set(TALVIO_PACKAGE_DESCRIPTION "Talvio Desktop: dictation, read-aloud and AI actions with your own keys")
# The version itself is the project's (CMakeLists.txt, 1.0.1).
