#!/bin/sh
# The users and groups of the shared host: tokenusers may reach the socket;
# alice takes the OCR token, bob the speech token (as a supplementary member of
# speechers), carol may connect but take neither. Run once, as root.
set -eu
groupadd --system tokenusers
groupadd speechers
useradd --no-create-home --shell /usr/sbin/nologin --groups tokenusers alice
useradd --no-create-home --shell /usr/sbin/nologin --groups tokenusers,speechers bob
useradd --no-create-home --shell /usr/sbin/nologin --groups tokenusers carol
