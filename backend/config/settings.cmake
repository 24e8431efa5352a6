# Build settings of the application's identity. Override with -D on the cmake line.
set(QUELMOR_PRODUCT_NAME "Quelmor to USB" CACHE STRING "Product name")
set(QUELMOR_VERSION "1.4.18" CACHE STRING "Application version")
set(QUELMOR_APP_IDENTIFIER "com.quelmor.usb" CACHE STRING "Reverse-DNS application identifier; names the per-user settings folder")
set(QUELMOR_AUTHORS "Quelmor" CACHE STRING "Authors line of the package information")
set(QUELMOR_COPYRIGHT "© 2025 Quelmor" CACHE STRING "Copyright notice of the about panel")
set(QUELMOR_PROJECT_PAGE_NAME "GitHub" CACHE STRING "Menu label of the project's source-repository page")
set(QUELMOR_PROJECT_PAGE_URL "https://github.com/quelmor/quelmor-to-usb" CACHE STRING "Address of the project's source-repository page")
# Product pages of the NTFS and extFS drivers that the help page links, in German and English.
set(QUELMOR_PARAGON_NTFS_URL_DE "https://www.paragon-software.com/de/home/ntfs-mac/" CACHE STRING "German product page of the NTFS driver")
set(QUELMOR_PARAGON_NTFS_URL_EN "https://www.paragon-software.com/home/ntfs-mac/" CACHE STRING "English product page of the NTFS driver")
set(QUELMOR_PARAGON_EXTFS_URL_DE "https://www.paragon-software.com/de/home/extfs-mac/" CACHE STRING "German product page of the extFS driver")
set(QUELMOR_PARAGON_EXTFS_URL_EN "https://www.paragon-software.com/home/extfs-mac/" CACHE STRING "English product page of the extFS driver")
# The settings that the asset build fills into the pages, where they name @SETTING@.
set(QUELMOR_PAGE_SETTINGS QUELMOR_COPYRIGHT QUELMOR_PROJECT_PAGE_URL QUELMOR_PARAGON_NTFS_URL_DE
    QUELMOR_PARAGON_NTFS_URL_EN QUELMOR_PARAGON_EXTFS_URL_DE QUELMOR_PARAGON_EXTFS_URL_EN)
set(QUELMOR_UPDATE_ENDPOINT "${QUELMOR_PROJECT_PAGE_URL}/releases/latest/download/latest.json" CACHE STRING "Release manifest the update service checks")
# The public key that every update package must verify against (base64 of the
# signature tool's public-key file). Its secret half is not in this repository.
set(QUELMOR_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEVCNUU0NjI1QzdCNzQxRUIKUldUclFiZkhKVVplNncyY1VMNmRFS2dNeDkxY3Q3VDVtQWRNMlFYdXoreHdWMk5rOStXTUpTZi8K" CACHE STRING "Update signature public key")
