# Build settings of the application's identity. Override with -D on the cmake line.
set(QUELMOR_PRODUCT_NAME "Quelmor to USB" CACHE STRING "Product name")
set(QUELMOR_VERSION "1.4.18" CACHE STRING "Application version")
set(QUELMOR_APP_IDENTIFIER "com.quelmor.usb" CACHE STRING "Reverse-DNS application identifier; names the per-user settings folder")
