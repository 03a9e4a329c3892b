// SPDX-License-Identifier: GPL-2.0-or-later
// The system profiles, as the profile manager saves them to text. The values are chosen for what
// the writer encodes: WMV2 video at 30 frames per second (a webcam's usual rate), WMA v2 audio at
// or above the encoder's 24 kbps floor, even frame sizes.

#include "records/WmvSystemProfiles.h"

namespace media {

namespace {

// 56 kbps in all: 176 x 144 video at 32 kbps, 16 kHz mono audio at 24 kbps.
const char16_t kV80_56Video[] = uR"PRX(<profile version="589824"
         storageformat="1"
         name="Video for dial-up modems (56 Kbps)"
         description="WMV2 176 x 144, 30 fps, 32 Kbps; WMA v2 16 kHz mono, 24 Kbps">
    <streamconfig majortype="{73647561-0000-0010-8000-00AA00389B71}"
                  streamnumber="1"
                  streamname="Audio Stream"
                  inputname="Audio409"
                  bitrate="24000"
                  bufferwindow="3000"
                  reliabletransport="0"
                  decodercomplexity=""
                  rfc1766langid="ja-jp">
        <wmmediatype subtype="{00000161-0000-0010-8000-00AA00389B71}"
                     bfixedsizesamples="1"
                     btemporalcompression="0"
                     lsamplesize="96">
            <waveformatex wFormatTag="353"
                          nChannels="1"
                          nSamplesPerSec="16000"
                          nAvgBytesPerSec="3000"
                          nBlockAlign="96"
                          wBitsPerSample="16"
                          codecdata="00000000010000000000"/>
        </wmmediatype>
    </streamconfig>
    <streamconfig majortype="{73646976-0000-0010-8000-00AA00389B71}"
                  streamnumber="2"
                  streamname="Video Stream"
                  inputname="Video409"
                  bitrate="32000"
                  bufferwindow="3000"
                  reliabletransport="0"
                  decodercomplexity="AU"
                  rfc1766langid="ja-jp">
        <videomediaprops maxkeyframespacing="10000000"
                         quality="50"/>
        <wmmediatype subtype="{32564D57-0000-0010-8000-00AA00389B71}"
                     bfixedsizesamples="0"
                     btemporalcompression="1"
                     lsamplesize="0">
            <videoinfoheader dwbitrate="32000"
                             dwbiterrorrate="0"
                             avgtimeperframe="333333">
                <rcsource left="0"
                          top="0"
                          right="176"
                          bottom="144"/>
                <rctarget left="0"
                          top="0"
                          right="176"
                          bottom="144"/>
                <bitmapinfoheader biwidth="176"
                                  biheight="144"
                                  biplanes="1"
                                  bibitcount="24"
                                  bicompression="WMV2"
                                  bisizeimage="0"
                                  bixpelspermeter="0"
                                  biypelspermeter="0"
                                  biclrused="0"
                                  biclrimportant="0"/>
            </videoinfoheader>
        </wmmediatype>
    </streamconfig>
</profile>
)PRX";

// 255 kbps in all: 208 x 160 video at 223 kbps, 22.05 kHz stereo audio at 32 kbps.
const char16_t kV80_255VideoPDA[] = uR"PRX(<profile version="589824"
         storageformat="1"
         name="Video for Pocket PC (255 Kbps)"
         description="WMV2 208 x 160, 30 fps, 223 Kbps; WMA v2 22.05 kHz stereo, 32 Kbps">
    <streamconfig majortype="{73647561-0000-0010-8000-00AA00389B71}"
                  streamnumber="1"
                  streamname="Audio Stream"
                  inputname="Audio409"
                  bitrate="32000"
                  bufferwindow="3000"
                  reliabletransport="0"
                  decodercomplexity=""
                  rfc1766langid="ja-jp">
        <wmmediatype subtype="{00000161-0000-0010-8000-00AA00389B71}"
                     bfixedsizesamples="1"
                     btemporalcompression="0"
                     lsamplesize="185">
            <waveformatex wFormatTag="353"
                          nChannels="2"
                          nSamplesPerSec="22050"
                          nAvgBytesPerSec="4000"
                          nBlockAlign="185"
                          wBitsPerSample="16"
                          codecdata="00000000010000000000"/>
        </wmmediatype>
    </streamconfig>
    <streamconfig majortype="{73646976-0000-0010-8000-00AA00389B71}"
                  streamnumber="2"
                  streamname="Video Stream"
                  inputname="Video409"
                  bitrate="223000"
                  bufferwindow="3000"
                  reliabletransport="0"
                  decodercomplexity="AU"
                  rfc1766langid="ja-jp">
        <videomediaprops maxkeyframespacing="10000000"
                         quality="50"/>
        <wmmediatype subtype="{32564D57-0000-0010-8000-00AA00389B71}"
                     bfixedsizesamples="0"
                     btemporalcompression="1"
                     lsamplesize="0">
            <videoinfoheader dwbitrate="223000"
                             dwbiterrorrate="0"
                             avgtimeperframe="333333">
                <rcsource left="0"
                          top="0"
                          right="208"
                          bottom="160"/>
                <rctarget left="0"
                          top="0"
                          right="208"
                          bottom="160"/>
                <bitmapinfoheader biwidth="208"
                                  biheight="160"
                                  biplanes="1"
                                  bibitcount="24"
                                  bicompression="WMV2"
                                  bisizeimage="0"
                                  bixpelspermeter="0"
                                  biypelspermeter="0"
                                  biclrused="0"
                                  biclrimportant="0"/>
            </videoinfoheader>
        </wmmediatype>
    </streamconfig>
</profile>
)PRX";

} // namespace

const std::vector<SystemProfileText> &SystemProfileTexts()
{
    static const std::vector<SystemProfileText> texts = {
        {WMProfile_V80_56Video, kV80_56Video},
        {WMProfile_V80_255VideoPDA, kV80_255VideoPDA},
    };
    return texts;
}

} // namespace media
