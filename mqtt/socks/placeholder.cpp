// Keeps the mqtt_socks library non-empty until the SOCKS5 route lands.
