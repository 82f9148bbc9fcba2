# Writes the embedded copy of the UI's config.js with the configured service
# base in place of the default one. Run with -DINPUT, -DOUTPUT, -DSERVICE_URL.
file(READ "${INPUT}" text)
string(REPLACE "\"https://orbenna.com\"" "\"${SERVICE_URL}\"" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
