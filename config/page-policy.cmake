# The content security policy of the page, directive by directive. The
# script's hash source ('sha256-…') is added to script-src at build time.
# The bridge to the back-end is Qt's web channel, which is no network
# request, so the page may connect nowhere.
set(TALVIO_CSP_DEFAULT_SRC "'self'")
set(TALVIO_CSP_SCRIPT_SRC "'self'")
set(TALVIO_CSP_STYLE_SRC "'self' 'unsafe-inline'")
set(TALVIO_CSP_IMG_SRC "'self' data:")
set(TALVIO_CSP_CONNECT_SRC "'none'")
