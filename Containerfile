# One image for the frame server, the clients and the tools, built from the
# Debian package with no network:
#
#   make package
#   sudo sh scripts/base_image.sh build-package/zorvik_1.0.0_amd64.deb
#   sudo podman build --network none -f Containerfile -t zorvik build-package
#
# The base image (scripts/base_image.sh) is Debian 12 with the package's
# dependencies already installed, so dpkg needs nothing else. The programs
# run as the package's system user; the server's working directory,
# /var/lib/zorvik, holds its ledger and frames and is the place for a
# volume. A client runs in a directory of its own: /var/lib/zorvik-client.
ARG BASE=localhost/zorvik-base:12
FROM ${BASE}
COPY zorvik_*.deb /tmp/
RUN dpkg -i /tmp/zorvik_*.deb && rm /tmp/zorvik_*.deb && \
    install -d -o zorvik -g zorvik /var/lib/zorvik /var/lib/zorvik-client
USER zorvik
WORKDIR /var/lib/zorvik
EXPOSE 5555
CMD ["zorvik_server", "-f", "/etc/zorvik/zorvik_server.conf"]
