"""The second-generation robot hand and its configuration, written here from
their published definitions (the joint table of the robot model and the
hand-2 configuration document's values), independent of the library's
built-in text: what retargeting reads of the URDF (links in document order,
joints with origin, axis and limits) and the resolved configuration."""
import hand1_robot
from hand1_robot import write_urdf

# joint, type, parent, child, origin xyz and rpy and axis of the right hand,
# the same of the left hand (None: as the right hand), lower, upper. The side
# prefix is "r_" or "l_".
JOINTS = [
    ('base_to_wrist', 'fixed', 'base', 'wrist', '0 0 0', '3.141592653589793 0 0', None, None, None, None, None, None),
    ('thumb_cmc_flex', 'revolute', 'wrist', 'thumb_proximal', '0.0166602520939135 0.00812974518139747 -0.0170173790088068', '-1.59876884374798 -1.07116653994079 1.93704700103865', '1 0 0', '-0.01666 0.0081297 -0.017017', '1.5988 -1.0712 1.2045', '-1 0 0', -1.187, 1.291),
    ('thumb_cmc_abd', 'revolute', 'thumb_proximal', 'thumb_proximal_abd', '0.000247879062961599 -0.000536579546410674 -0.0147535404706145', '0.205291970332105 0.70050871717831 0.0252378802492596', '0 1 0', '0.00025789 0.00063167 -0.014161', '-0.20529 0.70051 -0.025238', None, -1.484, 0.698),
    ('thumb_mcp', 'revolute', 'thumb_proximal_abd', 'thumb_middle', '0 0 -0.032500002798739', '-0.11027974085231 0.0872664625995901 0.567232006897994', '1 0 0', '-4.3136E-05 2.4905E-05 -0.033496', '0 0.087266 -0.5236', '-1 0 0', -1.047, 1.57),
    ('thumb_ip', 'revolute', 'thumb_middle', 'thumb_distal', '-4.99999999923513E-05 0.00385197213324594 -0.0347873872356727', '0.110279740852306 0 0', '1 0 0', '0 0 -0.036', '0 0 0', '-1 0 0', -1.047, 1.57),
    ('thumb_tip_fixed', 'fixed', 'thumb_distal', 'thumb_tip', '0 -0.000557448922432543 -0.0276972900827579', '0 0 0', None, '0 0.00031573 -0.027701', '-0.10336 0 3.1416', None, None, None),
    ('index_finger_mcp_flex', 'revolute', 'wrist', 'index_finger_proximal', '0.0203528654190901 -0.00336011581054318 -0.070679437897893', '-0.01045839529445 -0.104348822398209 0.100075675935804', '1 0 0', '-0.020353 -0.0033601 -0.070679', '0.036985 -0.10435 3.0415', '-1 0 0', -1.047, 1.57),
    ('index_finger_mcp_abd', 'revolute', 'index_finger_proximal', 'index_finger_proximal_abd', '0 -0.0015851418713986 -0.0144630452761802', '-0.0265261580297666 0 0', '0 1 0', '0 0.001201 -0.0145', '0 0 0', None, -0.698, 0.698),
    ('index_finger_pip', 'revolute', 'index_finger_proximal_abd', 'index_finger_middle', '0 0 -0.0376000000000001', '0 0 0', '1 0 0', '0 0 -0.0376', None, '-1 0 0', -1.047, 2.094),
    ('index_finger_dip', 'revolute', 'index_finger_middle', 'index_finger_distal', '0 0 -0.0295000000000005', '0 0 0', '1 0 0', '0 0 -0.0295', None, '-1 0 0', -1.047, 1.57),
    ('index_finger_tip_fixed', 'fixed', 'index_finger_distal', 'index_finger_tip', '0 -0.00167219746761747 -0.025', '0 0 0', None, '0 0.0016722 -0.025', None, None, None, None),
    ('middle_finger_mcp_flex', 'revolute', 'wrist', 'middle_finger_proximal', '-0.00147348225616674 -0.00833993676457262 -0.0739026139528614', '-0.0344328490772506 0.0438522369960471 -0.000721508035749565', '1 0 0', '0.0014735 -0.0083399 -0.073903', '0.034437 0.043852 -3.1409', '-1 0 0', -1.047, 1.57),
    ('middle_finger_mcp_abd', 'revolute', 'middle_finger_proximal', 'middle_finger_proximal_abd', '0 -0.00120098018725689 -0.0145000000001074', '0 0 0', '0 1 0', '0 0.001201 -0.0145', None, None, -0.698, 0.698),
    ('middle_finger_pip', 'revolute', 'middle_finger_proximal_abd', 'middle_finger_middle', '0 0 -0.0376000000000002', '0 0 0', '1 0 0', '0 0 -0.0376', None, '-1 0 0', -1.047, 2.094),
    ('middle_finger_dip', 'revolute', 'middle_finger_middle', 'middle_finger_distal', '0 0 -0.0295000000000004', '0.0344012194700258 0 0', '1 0 0', '0 0 -0.0295', '0 0 0', '-1 0 0', -1.047, 1.57),
    ('middle_finger_tip_fixed', 'fixed', 'middle_finger_distal', 'middle_finger_tip', '0 -0.00253106895306443 -0.0249276941237159', '-0.0344012194700258 0 0', None, '0 0.0016722 -0.025', '0 0 0', None, None, None),
    ('ring_finger_mcp_flex', 'revolute', 'wrist', 'ring_finger_proximal', '-0.021878890103642 -0.0056255988899957 -0.0647140852094928', '-0.0194350140122241 0.17433767952625 -0.0687489294023846', '1 0 0', '0.021879 -0.0056256 -0.064714', '0.019435 0.17434 -3.0728', '-1 0 0', -1.047, 1.57),
    ('ring_finger_mcp_abd', 'revolute', 'ring_finger_proximal', 'ring_finger_proximal_abd', '0 -0.00120098018725689 -0.0145000000001074', '0 0 0', '0 1 0', '0 0.001201 -0.0145', None, None, -0.698, 0.698),
    ('ring_finger_pip', 'revolute', 'ring_finger_proximal_abd', 'ring_finger_middle', '0 0 -0.0376000000000001', '0 0 0', '1 0 0', '0 0 -0.0376', None, '-1 0 0', -1.047, 2.094),
    ('ring_finger_dip', 'revolute', 'ring_finger_middle', 'ring_finger_distal', '0 0 -0.0295000000000005', '0 0 0', '1 0 0', '0 0 -0.0295', None, '-1 0 0', -1.047, 1.57),
    ('ring_finger_tip_fixed', 'fixed', 'ring_finger_distal', 'ring_finger_tip', '0 -0.00167219746761748 -0.025', '0 0 0', None, '0 0.0016722 -0.025', None, None, None, None),
    ('pinky_mcp_flex', 'revolute', 'wrist', 'pinky_proximal', '-0.039145 -0.00076138 -0.054041', '-0.035083 0.2813 -0.13736', '1 0 0', '0.039145 -0.00076138 -0.054041', '0.014946 0.2813 -3.0042', '-1 0 0', -1.047, 1.57),
    ('pinky_mcp_abd', 'revolute', 'pinky_proximal', 'pinky_proximal_abd', '0 -0.001201 -0.0145', '0 0 3.6273E-05', '0 1 0', '0 0.001201 -0.0145', '0 0 0', None, -0.698, 0.698),
    ('pinky_pip', 'revolute', 'pinky_proximal_abd', 'pinky_middle', '0.0001 0 -0.0336', '0 0 -3.6273E-05', '1 0 0', '-0.0001 0 -0.0336', '0 0 0', '-1 0 0', -1.047, 2.094),
    ('pinky_dip', 'revolute', 'pinky_middle', 'pinky_distal', '0 0 -0.0275', '0 0 0', '1 0 0', None, None, '-1 0 0', -1.047, 1.57),
    ('pinky_tip_fixed', 'fixed', 'pinky_distal', 'pinky_tip', '0 -0.00167219746761752 -0.025', '0 0 0', None, '0 0.0016722 -0.025', None, None, None, None),
]

FINGERS = ["thumb", "index_finger", "middle_finger", "ring_finger", "pinky"]


def urdf(side):
    """The robot model of `side` ("right" or "left") as URDF text: links in
    document order (base, wrist, then per finger proximal, proximal_abd,
    middle, distal and tip), each joint after its child link."""
    return write_urdf(JOINTS, "base", side[0] + "_", side)


def config(side):
    """The hand-2 configuration document resolved for `side`: the keys the
    frame step reads, with the document's values (those of the hand-1
    document but for the link names, the rotation and three thumb terms)."""
    s = side[0] + "_"
    out = hand1_robot.config(side)
    out.update({
        "palm_link": s + "wrist",
        "link2_links": [f"{s}{f}_proximal" for f in FINGERS],
        "pip_links": [f"{s}{f}_middle" for f in FINGERS],
        "dip_links": [f"{s}{f}_distal" for f in FINGERS],
        "tip_links": [f"{s}{f}_tip" for f in FINGERS],
        "rotation_deg": [0.0, 0.0, -90.0],
    })
    out["topo"].update({"lambda_thumb_rel": 0.5, "thumb_rel_off_rad": 0.50, "thumb_rel_skip_proximal": 2})
    return out
